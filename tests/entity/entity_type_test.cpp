// Entity types built from the demo model and from small records that show
// the builder's errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "demo/model.h"
#include "zelk/entities.h"

namespace badmodels {

struct Child {
  long long Id = 0;
  long long ParentId = 0;
};
ZELK_RECORD(Child, ZELK_FIELD(Id, "pk"), ZELK_FIELD(ParentId))

struct MissingFk {
  long long Id = 0;
  std::vector<Child> Children;
};
ZELK_RECORD(MissingFk, ZELK_FIELD(Id, "pk"), ZELK_FIELD(Children, "fk:Missing"))

struct NoFkTag {
  long long Id = 0;
  std::vector<Child> Children;
};
ZELK_RECORD(NoFkTag, ZELK_FIELD(Id, "pk"), ZELK_FIELD(Children))

struct TwoFk {
  long long Id = 0;
  std::shared_ptr<Child> Kid;
};
ZELK_RECORD(TwoFk, ZELK_FIELD(Id, "pk"), ZELK_FIELD(Kid, "fk:parentid,ID"))

struct Node {
  long long Id = 0;
  long long ParentId = 0;
  std::vector<Node> Children;
};
ZELK_RECORD(Node, ZELK_FIELD(Id, "pk"), ZELK_FIELD(ParentId), ZELK_FIELD(Children, "fk:ParentId"))

struct WithMap {
  long long Id = 0;
  std::map<std::string, int> Extra;
};
ZELK_RECORD(WithMap, ZELK_FIELD(Id, "pk"), ZELK_FIELD(Extra))

struct WithTextList {
  long long Id = 0;
  std::vector<std::string> Tags;
};
ZELK_RECORD(WithTextList, ZELK_FIELD(Id, "pk"), ZELK_FIELD(Tags))

struct BadSize {
  std::string Name;
};
ZELK_RECORD(BadSize, ZELK_FIELD(Name, "size:abc"))

struct Plain {
  std::optional<zelk::TimePoint> When;
  std::optional<std::string> Text;
  std::vector<std::shared_ptr<Child>> Kids;
};
ZELK_RECORD(Plain, ZELK_FIELD(When), ZELK_FIELD(Text), ZELK_FIELD(Kids, "fk:ParentId"))

struct Ab {
  long long A = 0;
  long long B = 0;
  long long C = 0;
};
ZELK_RECORD(Ab, ZELK_FIELD(A, "idx:ix_ab"), ZELK_FIELD(B, "idx:ix_ab"), ZELK_FIELD(C, "idx"))

}  // namespace badmodels

namespace other {
struct Employees {
  long long Id = 0;
};
ZELK_RECORD(Employees, ZELK_FIELD(Id, "pk"))
}  // namespace other

namespace {

using zelk::CreateEntityType;
using zelk::EntityFieldRef;
using zelk::TypeOf;

std::vector<std::string> names(const std::vector<EntityFieldRef>& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(f->Name());
  return out;
}

zelk::EntityTypeRef entityOf(zelk::TypeInfo t) {
  auto [e, err] = CreateEntityType(t);
  EXPECT_FALSE(err) << err.Message();
  return e;
}

TEST(EntityType, EmployeesColumnsFollowOwnFieldsThenEmbeddedRecords) {
  auto e = entityOf(TypeOf<demo::Employees>());
  EXPECT_EQ(e->TableName, "Employees");
  EXPECT_EQ(names(e->EntityFields),
            (std::vector<std::string>{"EmployeeId", "Code", "Title", "BasicSalary", "DepartmentId",
                                      "UserId", "CreatedOn", "CreatedBy", "UpdatedOn", "UpdatedBy",
                                      "Description", "FirstName", "LastName", "Gender", "BirthDate",
                                      "Address", "Phone", "Email"}));
  ASSERT_EQ(e->RefEntities.size(), 1u);
  EXPECT_EQ(e->RefEntities[0]->TableName, "WorkingDays");
  EXPECT_EQ(e->GetPrimaryKeyName(), (std::vector<std::string>{"EmployeeId"}));
  EXPECT_EQ(e->getDefaultValueColsNames(), (std::vector<std::string>{"CreatedOn"}));
  EXPECT_EQ(names(e->GetForeignKey()), (std::vector<std::string>{"DepartmentId"}));
  EXPECT_EQ(e->GetNonKeyFields().size(), 17u);

  auto departmentId = e->GetFieldByName("departmentid");
  ASSERT_TRUE(departmentId);
  EXPECT_TRUE(departmentId->AllowNull);
  EXPECT_EQ(departmentId->NonPtrFieldType, TypeOf<long long>());
  EXPECT_EQ(departmentId->ForeignKey, "Departments.Id");
}

TEST(EntityType, EmbeddedColumnsAddressTheOuterRecord) {
  auto e = entityOf(TypeOf<demo::Employees>());
  demo::Employees emp;
  emp.FirstName = "Ada";
  emp.CreatedBy = "admin";
  emp.Code = "E7";
  auto read = [&](const char* name) {
    return *static_cast<const std::string*>(e->GetFieldByName(name)->Address(&emp));
  };
  EXPECT_EQ(read("FirstName"), "Ada");
  EXPECT_EQ(read("CreatedBy"), "admin");
  EXPECT_EQ(read("Code"), "E7");
}

TEST(EntityType, IndexesAndUniqueKeysOfTheDemoModel) {
  auto emp = entityOf(TypeOf<demo::Employees>());
  auto uk = emp->GetUniqueKey();
  ASSERT_EQ(uk.size(), 1u);
  EXPECT_EQ(names(uk["Code_uk"]), (std::vector<std::string>{"Code"}));
  std::set<std::string> indexNames;
  for (const auto& [name, fields] : emp->GetIndex()) indexNames.insert(name);
  EXPECT_EQ(indexNames, (std::set<std::string>{"CreatedOn_idx", "CreatedBy_idx", "UpdatedOn_idx",
                                               "UpdatedBy_idx", "FirstName_idx", "LastName_idx"}));

  auto users = entityOf(TypeOf<demo::Users>());
  EXPECT_EQ(names(users->GetUniqueKey()["Username_uk"]), (std::vector<std::string>{"Username"}));
  EXPECT_TRUE(users->GetIndex().empty());  // a unique column is never in a plain index

  auto ab = entityOf(TypeOf<badmodels::Ab>());
  auto idx = ab->GetIndex();
  EXPECT_EQ(names(idx["ix_ab"]), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(names(idx["C_idx"]), (std::vector<std::string>{"C"}));
}

TEST(EntityType, ForeignKeyRelationsOfTheDemoModel) {
  struct Case {
    zelk::TypeInfo owner;
    std::string from;
    std::vector<std::string> fromFields;
    std::string to;
    std::vector<std::string> toFields;
  };
  const Case cases[] = {
      {TypeOf<demo::Employees>(), "WorkingDays", {"EmployeeId"}, "Employees", {"EmployeeId"}},
      {TypeOf<demo::Users>(), "Employees", {"UserId"}, "Users", {"Id"}},
      {TypeOf<demo::Departments>(), "Employees", {"DepartmentId"}, "Departments", {"Id"}},
  };
  for (const auto& c : cases) {
    auto refs = entityOf(c.owner)->GetForeignKeyRef();
    ASSERT_EQ(refs.size(), 1u) << c.to;
    EXPECT_EQ(refs[0]->FromEntity->TableName, c.from);
    EXPECT_EQ(names(refs[0]->FromFields), c.fromFields);
    EXPECT_EQ(refs[0]->ToEntity->TableName, c.to);
    EXPECT_EQ(names(refs[0]->ToFields), c.toFields);
    // The referencing column belongs to the owned entity type.
    EXPECT_EQ(refs[0]->FromFields[0].get(),
              refs[0]->FromEntity->GetFieldByName(c.fromFields[0]).get());
  }
}

TEST(EntityType, ReferenceAndListClassification) {
  auto e = entityOf(TypeOf<badmodels::Plain>());
  EXPECT_EQ(names(e->EntityFields), (std::vector<std::string>{"When", "Text"}));
  ASSERT_EQ(e->RefEntities.size(), 1u);
  EXPECT_EQ(e->RefEntities[0]->TableName, "Child");
  EXPECT_EQ(names(e->RefEntities[0]->RefFields), (std::vector<std::string>{"ParentId"}));

  auto two = entityOf(TypeOf<badmodels::TwoFk>());
  EXPECT_EQ(names(two->RefEntities[0]->RefFields), (std::vector<std::string>{"ParentId", "Id"}));
}

TEST(EntityType, BuildErrors) {
  struct Case {
    zelk::TypeInfo type;
    std::string message;
  };
  const Case cases[] = {
      {TypeOf<badmodels::MissingFk>(),
       "invalid foreign key: Child.Missing tag in models MissingFk is fk:Missing"},
      {TypeOf<badmodels::NoFkTag>(), "invalid foreign key: Child. tag in models NoFkTag is "},
      {TypeOf<badmodels::Node>(),
       "entity type Node reaches itself through its record-valued fields (Node.Children)"},
      {TypeOf<badmodels::WithMap>(),
       "field WithMap.Extra of type map is neither a column nor a record"},
      {TypeOf<badmodels::WithTextList>(),
       "field WithTextList.Tags of type []string is a list of values, which cannot be a column"},
      {TypeOf<badmodels::BadSize>(), "invalid size tag: ;size:abc;"},
      {TypeOf<long long>(), "entity type must be a struct or a slice of struct, but got int"},
      {TypeOf<std::map<int, int>>(),
       "entity type must be a struct or a slice of struct, but got map"},
      {TypeOf<std::vector<std::vector<demo::Users>>>(),
       "entity type must be a struct or a slice of struct, but got slice"},
      {zelk::TypeInfo(), "entity type must not be nil"},
  };
  for (const auto& c : cases) {
    auto [e, err] = CreateEntityType(c.type);
    EXPECT_FALSE(e) << c.message;
    EXPECT_EQ(err.Message(), c.message);
  }
  EXPECT_EQ(CreateEntityType(nullptr).err.Message(), "entity type must not be nil");
}

TEST(EntityType, CreateEntityTypeCachesPerRecordType) {
  auto byType = entityOf(TypeOf<demo::Users>());
  auto [byValue, err1] = CreateEntityType(demo::Users{});
  auto [byRef, err2] = CreateEntityType(std::make_shared<demo::Users>());
  auto [byList, err3] = CreateEntityType(std::vector<std::shared_ptr<demo::Users>>{});
  auto [byEntity, err4] = CreateEntityType(*byType);
  for (const auto& e : {byValue, byRef, byList, byEntity}) EXPECT_EQ(e.get(), byType.get());

  auto [fresh1, e1] = zelk::newEntityType(TypeOf<demo::Users>());
  auto [fresh2, e2] = zelk::newEntityType(TypeOf<demo::Users>());
  EXPECT_NE(fresh1.get(), fresh2.get());
  EXPECT_NE(fresh1.get(), byType.get());
}

TEST(EntityType, GetFieldByNameIgnoresCaseAndIsStable) {
  auto e = entityOf(TypeOf<demo::Employees>());
  auto a = e->GetFieldByName("employeeid");
  auto b = e->GetFieldByName("EMPLOYEEID");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Name(), "EmployeeId");
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a.get(), e->GetFieldByName("employeeid").get());
  EXPECT_FALSE(e->GetFieldByName("nosuchfield"));
}

TEST(EntityType, ConcurrentCreationAndLookupAgree) {
  struct Seen {
    const zelk::EntityType* entity = nullptr;
    const zelk::EntityField* field = nullptr;
    std::vector<std::string> keys;
  };
  std::vector<Seen> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&seen, i] {
      for (int round = 0; round < 200; ++round) {
        auto [e, err] = CreateEntityType(TypeOf<demo::Departments>());
        if (err) return;
        seen[i].entity = e.get();
        seen[i].field = e->GetFieldByName(round % 2 ? "managerid" : "ManagerId").get();
        seen[i].keys = e->GetPrimaryKeyName();
        e->getDefaultValueColsNames();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) {
    EXPECT_EQ(s.entity, seen[0].entity);
    EXPECT_EQ(s.field, seen[0].field);
    ASSERT_NE(s.field, nullptr);
    EXPECT_EQ(s.keys, (std::vector<std::string>{"Id"}));
  }
}

TEST(Registry, AddEntitiesRegistersByTableNameAndStopsAtTheFirstError) {
  zelk::_entities.entitiesTypes.clear();
  EXPECT_FALSE(zelk::AddEntities(std::make_shared<demo::Employees>(), demo::Departments{},
                                 std::vector<demo::Users>{},
                                 std::make_shared<demo::WorkingDays>()));
  std::set<std::string> tables;
  for (const auto& [name, e] : zelk::_entities.entitiesTypes) tables.insert(name);
  EXPECT_EQ(tables, (std::set<std::string>{"Employees", "Departments", "Users", "WorkingDays"}));

  zelk::_entities.entitiesTypes.clear();
  zelk::Error err = zelk::AddEntities(demo::Users{}, 42, demo::Departments{});
  EXPECT_EQ(err.Message(), "entity type must be a struct or a slice of struct, but got int32");
  EXPECT_EQ(zelk::_entities.entitiesTypes.size(), 1u);
  EXPECT_EQ(zelk::AddEntities(nullptr).Message(), "entity type must not be nil");

  // The same table name from another namespace: the later registration wins.
  zelk::_entities.entitiesTypes.clear();
  ASSERT_FALSE(zelk::AddEntities(demo::Employees{}, other::Employees{}));
  EXPECT_EQ(zelk::_entities.entitiesTypes.at("Employees").PkgPath(), "other");
  zelk::_entities.entitiesTypes.clear();
}

TEST(ZeroValues, OneEntryPerColumnTypeButDecimal) {
  const auto& zeros = zelk::mapDefaultValueOfValueType();
  EXPECT_EQ(zelk::hashCheckIsDbFieldAble().size(), 17u);
  EXPECT_EQ(zeros.size(), 16u);
  EXPECT_EQ(std::get<long long>(zeros.at(TypeOf<std::uint8_t>())), 0);
  EXPECT_EQ(std::get<long long>(zeros.at(TypeOf<double>())), 0);
  EXPECT_EQ(std::get<std::string>(zeros.at(TypeOf<std::string>())), "");
  EXPECT_TRUE(std::get<zelk::TimePoint>(zeros.at(TypeOf<zelk::TimePoint>())).IsZero());
  EXPECT_EQ(zelk::FormatRfc3339(std::get<zelk::TimePoint>(zeros.at(TypeOf<zelk::TimePoint>()))),
            "0001-01-01T00:00:00Z");
  EXPECT_FALSE(zeros.count(TypeOf<zelk::Decimal>()));
}

}  // namespace
