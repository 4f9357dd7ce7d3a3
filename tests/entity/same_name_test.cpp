// Two record types of one name in two files (each in its own anonymous
// namespace) print alike, but are different types with different fields and
// offsets: each must get its own entity type, and reading a record through
// its entity type must read that record's own fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelk/entity_type.h"

namespace sametest {

zelk::TypeInfo OtherFileItem();
void* NewOtherFileItem();
void DeleteOtherFileItem(void* item);

namespace {

struct Item {
  long long Id = 0;
  std::string Name;
};
ZELK_RECORD(Item, ZELK_FIELD(Id, "pk;auto"), ZELK_FIELD(Name, "nvarchar(40)"))

std::vector<std::string> columnNames(const zelk::EntityType& e) {
  std::vector<std::string> names;
  for (const auto& f : e.EntityFields) names.push_back(f->Name());
  return names;
}

TEST(SameNamedRecordTypes, EachGetsItsOwnEntityType) {
  const zelk::TypeInfo here = zelk::TypeOf<Item>();
  const zelk::TypeInfo there = OtherFileItem();
  // The premise: both print as the same name in the same namespace path.
  ASSERT_EQ(here.Name(), there.Name());
  ASSERT_EQ(here.PkgPath(), there.PkgPath());
  ASSERT_FALSE(here == there);

  // Asked in both orders, and twice each: the cache keeps one per type.
  auto [a, errA] = zelk::CreateEntityType(here);
  auto [b, errB] = zelk::CreateEntityType(there);
  ASSERT_FALSE(errA) << errA.Message();
  ASSERT_FALSE(errB) << errB.Message();
  EXPECT_NE(a.get(), b.get());
  EXPECT_TRUE(a->Type() == here);
  EXPECT_TRUE(b->Type() == there);
  EXPECT_EQ(columnNames(*a), (std::vector<std::string>{"Id", "Name"}));
  EXPECT_EQ(columnNames(*b), (std::vector<std::string>{"Code", "Price", "Id"}));
  EXPECT_EQ(zelk::CreateEntityType(there).value.get(), b.get());
  EXPECT_EQ(zelk::CreateEntityType(Item{}).value.get(), a.get());
}

TEST(SameNamedRecordTypes, FieldsReadThroughTheRightOffsets) {
  // The other file's record, read through the entity type of its own type:
  // a shared entity type would read this file's Name (a string at another
  // offset) where the other record holds Price.
  void* other = NewOtherFileItem();
  auto [b, err] = zelk::CreateEntityType(OtherFileItem());
  ASSERT_FALSE(err) << err.Message();
  auto code = b->GetFieldByName("Code");
  auto price = b->GetFieldByName("Price");
  auto id = b->GetFieldByName("Id");
  ASSERT_TRUE(code && price && id);
  EXPECT_EQ(*static_cast<const std::string*>(code->Address(static_cast<const void*>(other))),
            "A-1");
  EXPECT_EQ(*static_cast<const double*>(price->Address(static_cast<const void*>(other))), 2.5);
  EXPECT_EQ(*static_cast<const long long*>(id->Address(static_cast<const void*>(other))), 7);
  EXPECT_EQ(b->GetPrimaryKeyName(), (std::vector<std::string>{"Id"}));
  DeleteOtherFileItem(other);

  Item mine{42, "here"};
  auto [a, errA] = zelk::CreateEntityType(Item{});
  ASSERT_FALSE(errA) << errA.Message();
  auto name = a->GetFieldByName("Name");
  ASSERT_TRUE(name);
  EXPECT_EQ(*static_cast<const std::string*>(name->Address(static_cast<const void*>(&mine))),
            "here");
  EXPECT_EQ(a->GetFieldByName("Price"), nullptr);
}

}  // namespace
}  // namespace sametest
