// Columns are bound to record fields once per result shape and the binding is
// reused for the next result of the same shape: results of other shapes read
// into the same record type in between must each land in the right fields.
#include "data_fixture.h"
#include "zelk/dbscaner.h"

namespace datatest {
namespace {

using RowBinding = TenantTest;

TEST_P(RowBinding, ResultsOfDifferentShapesIntoOneRecordTypeKeepTheirFields) {
  demo::Employees e;
  e.Code = "K1";
  e.Title = "Clerk";
  e.FirstName = "Ada";
  ASSERT_OK(tenant_->Insert(e));

  struct Shape {
    const char* sql;
    std::string code, title, firstName;
  };
  const Shape shapes[] = {
      {"SELECT code AS Code, title AS Title FROM employees", "K1", "Clerk", ""},
      {"SELECT title AS Code, code AS Title FROM employees", "Clerk", "K1", ""},
      {"SELECT firstname AS Title, code AS FirstName FROM employees", "", "Ada", "K1"},
      {"SELECT code AS Code, title AS Title, firstname AS FirstName FROM employees", "K1", "Clerk",
       "Ada"},
  };
  // Every shape twice, interleaved, so that each is read again after others.
  for (int round = 0; round < 2; ++round) {
    for (const Shape& s : shapes) {
      auto [rows, err] = tenant_->Query(s.sql);
      ASSERT_FALSE(err) << s.sql << ": " << err.Message();
      auto [list, readErr] = zelk::fetchAllRows<demo::Employees>(std::move(rows.Cursor()));
      ASSERT_OK(readErr);
      ASSERT_EQ(list.size(), 1u) << s.sql;
      EXPECT_EQ(list[0].Code, s.code) << s.sql;
      EXPECT_EQ(list[0].Title, s.title) << s.sql;
      EXPECT_EQ(list[0].FirstName, s.firstName) << s.sql;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, RowBinding, ::testing::Values("postgres", "mysql"), DriverName);

}  // namespace
}  // namespace datatest
