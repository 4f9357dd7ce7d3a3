#include "zelk/reflect.h"

#include <gtest/gtest.h>

#include "demo/model.h"

namespace {

using zelk::Kind;
using zelk::TypeOf;

TEST(Reflect, KindsOfTheColumnValueTypes) {
  struct Case {
    zelk::TypeInfo type;
    Kind kind;
    std::string_view name;
  };
  const Case cases[] = {
      {TypeOf<long long>(), Kind::Int, "int"},
      {TypeOf<std::int8_t>(), Kind::Int8, "int8"},
      {TypeOf<std::int16_t>(), Kind::Int16, "int16"},
      {TypeOf<std::int32_t>(), Kind::Int32, "int32"},
      {TypeOf<std::int64_t>(), Kind::Int64, "int64"},
      {TypeOf<unsigned long long>(), Kind::Uint, "uint"},
      {TypeOf<std::uint8_t>(), Kind::Uint8, "uint8"},
      {TypeOf<std::uint16_t>(), Kind::Uint16, "uint16"},
      {TypeOf<std::uint32_t>(), Kind::Uint32, "uint32"},
      {TypeOf<std::uint64_t>(), Kind::Uint64, "uint64"},
      {TypeOf<float>(), Kind::Float32, "float32"},
      {TypeOf<double>(), Kind::Float64, "float64"},
      {TypeOf<std::string>(), Kind::String, "string"},
      {TypeOf<bool>(), Kind::Bool, "bool"},
      {TypeOf<zelk::TimePoint>(), Kind::Time, "time"},
      {TypeOf<zelk::Decimal>(), Kind::Decimal, "decimal"},
      {TypeOf<zelk::Uuid>(), Kind::Uuid, "uuid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.type.Kind(), c.kind) << c.name;
    EXPECT_EQ(c.type.Name(), c.name);
    EXPECT_TRUE(zelk::IsValueKind(c.type.Kind())) << c.name;
  }
  // The platform-word integer is a type of its own.
  EXPECT_NE(TypeOf<long long>(), TypeOf<std::int64_t>());
}

TEST(Reflect, CompositeKindsAndTargets) {
  EXPECT_EQ(TypeOf<std::optional<std::string>>().Kind(), Kind::Reference);
  EXPECT_EQ(TypeOf<std::optional<std::string>>().Elem(), TypeOf<std::string>());
  EXPECT_EQ(TypeOf<std::shared_ptr<demo::Employees>>().Elem(), TypeOf<demo::Employees>());
  EXPECT_EQ(TypeOf<std::vector<demo::WorkingDays>>().Kind(), Kind::List);
  EXPECT_EQ(TypeOf<std::vector<demo::WorkingDays>>().Elem(), TypeOf<demo::WorkingDays>());
  EXPECT_EQ((TypeOf<std::map<std::string, int>>().Kind()), Kind::Map);
  EXPECT_EQ((TypeOf<std::array<int, 3>>().Kind()), Kind::Array);
  EXPECT_EQ(TypeOf<demo::Employees>().Kind(), Kind::Record);
  EXPECT_EQ(TypeOf<demo::Employees>().Name(), "Employees");
  EXPECT_EQ(TypeOf<demo::Employees>().PkgPath(), "demo");
  EXPECT_EQ(TypeOf<std::vector<std::shared_ptr<demo::Employees>>>().String(), "[]*demo::Employees");
}

TEST(Reflect, RecordFieldsInListedOrderWithTags) {
  auto t = TypeOf<demo::Employees>();
  ASSERT_EQ(t.NumField(), 9u);
  EXPECT_TRUE(t.Field(0).Anonymous());
  EXPECT_EQ(t.Field(0).Name(), "BaseInfo");
  EXPECT_EQ(t.Field(1).Name(), "EmployeeId");
  EXPECT_EQ(t.Field(1).Lookup("db"), "pk;df:auto");
  EXPECT_EQ(t.Field(3).Name(), "Persons");
  EXPECT_TRUE(t.Field(3).Anonymous());
  EXPECT_EQ(t.Field(8).Name(), "UserId");
  EXPECT_EQ(t.Field(8).Type(), TypeOf<std::optional<std::string>>());
}

TEST(Reflect, FieldAddressesReachMembersThroughEmbeddedRecords) {
  demo::Employees e;
  e.Code = "E1";
  e.FirstName = "Ada";
  auto t = TypeOf<demo::Employees>();
  auto code = t.Field(2);
  EXPECT_EQ(*static_cast<std::string*>(code.Address(&e)), "E1");
  auto persons = t.Field(3);
  auto first = persons.Type().Field(0).Through(persons);
  EXPECT_EQ(*static_cast<std::string*>(first.Address(&e)), "Ada");
  EXPECT_EQ(first.Index(), (std::vector<int>{3, 0}));
}

TEST(Reflect, ValueOperationsOnReferencesAndLists) {
  std::optional<long long> ref;
  const auto& ops = TypeOf(ref).Ops();
  EXPECT_TRUE(ops.isNull(&ref));
  *static_cast<long long*>(ops.emplace(&ref)) = 7;
  EXPECT_EQ(ref, 7);
  std::vector<demo::WorkingDays> days;
  const auto& lops = TypeOf(days).Ops();
  static_cast<demo::WorkingDays*>(lops.append(&days))->Day = "Mon";
  EXPECT_EQ(lops.size(&days), 1u);
  EXPECT_EQ(days[0].Day, "Mon");
}

}  // namespace
