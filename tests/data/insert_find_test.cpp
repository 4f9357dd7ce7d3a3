// Insert with key write-back, Find in its three forms, and reading rows.
#include <chrono>

#include "data_fixture.h"
#include "support/output_capture.h"

namespace datatest {
namespace {

using namespace std::chrono;
using InsertFind = TenantTest;

// Values that fit the column types every server gets for these fields (the
// platform-word and unsigned integers map to signed 32-bit columns, the
// small unsigned ones to signed columns of their width).
AllTypes sampleAllTypes() {
  AllTypes a;
  a.Note = "embedded note";
  a.Remark = "embedded remark";
  a.I8 = -8;
  a.I16 = -16000;
  a.I32 = -2000000000;
  a.I64 = -9000000000000000000LL;
  a.U = 2000000000ULL;
  a.U8 = 100;
  a.U16 = 30000;
  a.U32 = 2000000000U;
  a.U64 = 1234567890123ULL;
  a.F32 = 1.5f;
  a.F64 = -2.25;
  a.Text = "text with 'quotes' and \\ backslash";
  a.Flag = true;
  a.When = zelk::TimePoint(sys_days{year{2024} / 2 / 29} + hours{13} + minutes{14} + seconds{15});
  a.Amount = zelk::Decimal{"12.50"};
  a.Key = *zelk::Uuid::Parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  a.MaybeInt = 42;
  a.MaybeText = "present";
  a.MaybeWhen = zelk::TimePoint(sys_days{year{1999} / 12 / 31});
  return a;
}

// A time point that the tenant's time column would not hold as it is, and
// one outside the years 1 to 9999, are refused before anything is stored:
// MySQL's DATETIME keeps whole seconds, PostgreSQL's timestamp microseconds.
TEST_P(InsertFind, TimePointsTheColumnCannotHoldAreRefusedAndNothingIsStored) {
  const auto wholeSeconds = sys_days{year{2024} / 11 / 3} + hours{6} + minutes{30};
  const zelk::TimePoint withMicros(wholeSeconds + microseconds{123456});
  const zelk::TimePoint farFuture(sys_days{year{10000} / 1 / 1});
  struct Case {
    const char* what;
    zelk::TimePoint when;
    std::optional<zelk::TimePoint> maybeWhen;
    bool storedOnPostgres, storedOnMysql;
    const char* refusal;
  };
  const Case cases[] = {
      {"fractions of a second", withMicros, std::nullopt, true, false, "finer than the MySQL"},
      {"fractions in a nullable field", zelk::TimePoint(), withMicros, true, false,
       "finer than the MySQL"},
      {"the year 10000", farFuture, std::nullopt, false, false, "outside the years 1 to 9999"},
      {"whole seconds", zelk::TimePoint(wholeSeconds), std::nullopt, true, true, ""},
  };
  for (const Case& c : cases) {
    AllTypes record = sampleAllTypes();
    record.When = c.when;
    record.MaybeWhen = c.maybeWhen;
    record.Text = c.what;
    zelk::Error err = tenant_->Insert(record);
    auto [rows, findErr] = zelk::Find<AllTypes>("text = ?", std::string(c.what))(*tenant_);
    ASSERT_FALSE(findErr) << findErr.Message();
    if (driver() == "postgres" ? c.storedOnPostgres : c.storedOnMysql) {
      ASSERT_FALSE(err) << c.what << ": " << err.Message();
      ASSERT_EQ(rows.size(), 1u) << c.what;
      EXPECT_EQ(rows[0].When, c.when) << c.what;
      EXPECT_EQ(rows[0].MaybeWhen, c.maybeWhen) << c.what;
    } else {
      ASSERT_TRUE(err) << c.what << " was stored";
      EXPECT_NE(err.Message().find(c.refusal), std::string::npos) << err.Message();
      EXPECT_TRUE(rows.empty()) << c.what;
    }
  }
}

TEST_P(InsertFind, EveryColumnTypeRoundTrips) {
  AllTypes full = sampleAllTypes();
  ASSERT_OK(tenant_->Insert(full));
  EXPECT_GT(full.Id, 0);
  AllTypes empty;  // NULLs in nullable fields, zero values elsewhere
  ASSERT_OK(tenant_->Insert(empty));
  EXPECT_GT(empty.Id, full.Id);

  auto [rows, err] = zelk::Find<AllTypes>("id = ?", full.Id)(*tenant_);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(rows.size(), 1u);
  const AllTypes& got = rows[0];
  EXPECT_EQ(got.Id, full.Id);
  EXPECT_EQ(got.I8, full.I8);
  EXPECT_EQ(got.I16, full.I16);
  EXPECT_EQ(got.I32, full.I32);
  EXPECT_EQ(got.I64, full.I64);
  EXPECT_EQ(got.U, full.U);
  EXPECT_EQ(got.U8, full.U8);
  EXPECT_EQ(got.U16, full.U16);
  EXPECT_EQ(got.U32, full.U32);
  EXPECT_EQ(got.U64, full.U64);
  EXPECT_EQ(got.F32, full.F32);
  EXPECT_EQ(got.F64, full.F64);
  EXPECT_EQ(got.Text, full.Text);
  EXPECT_EQ(got.Flag, full.Flag);
  EXPECT_EQ(got.When, full.When);
  EXPECT_EQ(got.Amount.text, full.Amount.text);
  EXPECT_EQ(got.Key, full.Key);
  EXPECT_EQ(got.MaybeInt, full.MaybeInt);
  EXPECT_EQ(got.MaybeText, full.MaybeText);
  EXPECT_EQ(got.MaybeWhen, full.MaybeWhen);
  EXPECT_EQ(got.Note, full.Note);  // fields of the embedded record
  EXPECT_EQ(got.Remark, full.Remark);

  auto [zeros, err2] = zelk::Find<AllTypes>("id = ?", empty.Id)(*tenant_);
  ASSERT_FALSE(err2) << err2.Message();
  ASSERT_EQ(zeros.size(), 1u);
  EXPECT_FALSE(zeros[0].MaybeInt);
  EXPECT_FALSE(zeros[0].MaybeText);
  EXPECT_FALSE(zeros[0].MaybeWhen);
  EXPECT_FALSE(zeros[0].Remark);
  EXPECT_TRUE(zeros[0].When.IsZero());  // the zero time point is stored as such
  EXPECT_EQ(zeros[0].Text, "");
}

TEST_P(InsertFind, DemoEmployeesRoundTripWithEmbeddedFieldsAndDefaults) {
  demo::Employees e;
  e.Code = "E001";
  e.Title = "Engineer";
  e.FirstName = "Ada";
  e.LastName = "Lovelace";
  e.CreatedBy = "admin";
  e.CreatedOn = zelk::TimePoint(sys_days{year{2020} / 1 / 2});
  e.BasicSalary = 1000.5f;
  demo::Users user{.Id = "u-1", .Username = "ada"};
  ASSERT_OK(tenant_->Insert(user));
  e.UserId = user.Id;
  ASSERT_OK(tenant_->Insert(e));
  EXPECT_GT(e.EmployeeId, 0);

  auto [list, err] = zelk::Find<demo::Employees>("len(code)>=?", 2)(*tenant_);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].EmployeeId, e.EmployeeId);
  EXPECT_EQ(list[0].FirstName, "Ada");
  EXPECT_EQ(list[0].CreatedBy, "admin");
  EXPECT_EQ(list[0].CreatedOn, e.CreatedOn);
  EXPECT_EQ(list[0].UserId, e.UserId);
  EXPECT_FALSE(list[0].DepartmentId);
  EXPECT_TRUE(list[0].WorkingDays.empty());
}

TEST_P(InsertFind, KeysThatTheServerDoesNotGenerateAreNotReadBack) {
  demo::Users u;
  u.Id = "5f0c6a0e-1111-4222-8333-944455556666";
  u.Username = "ada";
  ASSERT_OK(tenant_->Insert(u));  // a text key: nothing to write back
  EXPECT_EQ(u.Id, "5f0c6a0e-1111-4222-8333-944455556666");
  auto [users, err] = zelk::Find<demo::Users>()(*tenant_);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].Username, "ada");
}

TEST_P(InsertFind, ARecordWhoseKeyCannotBeWrittenBackIsRefusedBeforeStoring) {
  const demo::WorkingDays day{.Day = "Mon"};
  EXPECT_EQ(tenant_->Insert(day).Message(), "cannot set 'Id' field");
  std::shared_ptr<demo::WorkingDays> none;
  EXPECT_EQ(tenant_->Insert(none).Message(), "entity must be a non-nil pointer");
  auto [days, err] = zelk::Find<demo::WorkingDays>()(*tenant_);
  ASSERT_FALSE(err);
  EXPECT_TRUE(days.empty());

  demo::Employees boss;
  boss.Code = "B1";
  ASSERT_OK(tenant_->Insert(boss));
  auto ptr = std::make_shared<demo::WorkingDays>(
      demo::WorkingDays{.Day = "Tue", .EmployeeId = boss.EmployeeId});
  ASSERT_OK(tenant_->Insert(ptr));
  EXPECT_GT(ptr->Id, 0);
}

// A pointer passes the record it points to: the key goes back into that
// record whether the pointer is a temporary, a const pointer or a
// shared_ptr made in the call, and a pointer to a const record is refused.
TEST_P(InsertFind, PointersWriteTheKeyIntoTheRecordTheyPointTo) {
  demo::Employees boss;
  boss.Code = "P1";
  ASSERT_OK(tenant_->Insert(&boss));
  EXPECT_GT(boss.EmployeeId, 0);

  demo::WorkingDays mon{.Day = "Mon", .EmployeeId = boss.EmployeeId};
  demo::WorkingDays* const fixed = &mon;
  ASSERT_OK(tenant_->Insert(fixed));
  EXPECT_GT(mon.Id, 0);

  const std::shared_ptr<demo::WorkingDays> tue = std::make_shared<demo::WorkingDays>(
      demo::WorkingDays{.Day = "Tue", .EmployeeId = boss.EmployeeId});
  ASSERT_OK(tenant_->Insert(tue));
  EXPECT_GT(tue->Id, 0);

  const demo::WorkingDays wed{.Day = "Wed", .EmployeeId = boss.EmployeeId};
  EXPECT_EQ(tenant_->Insert(&wed).Message(), "cannot set 'Id' field");
  EXPECT_EQ(tenant_->Insert(std::make_shared<const demo::WorkingDays>(wed)).Message(),
            "cannot set 'Id' field");
  auto [days, err] = zelk::Find<demo::WorkingDays>()(*tenant_);
  ASSERT_FALSE(err);
  EXPECT_EQ(days.size(), 2u);
}

TEST_P(InsertFind, FindForms) {
  for (const char* code : {"A1", "B22", "C333"}) {
    demo::Employees e;
    e.Code = code;
    e.Title = code[0] == 'A' ? "Boss" : "Staff";
    ASSERT_OK(tenant_->Insert(e));
  }
  // Every row.
  auto [all, e1] = zelk::Find<demo::Employees>()(*tenant_);
  ASSERT_FALSE(e1);
  EXPECT_EQ(all.size(), 3u);

  // One text argument: two diagnostic lines, the filter without arguments.
  testing::internal::CaptureStdout();
  auto textOp = zelk::Find<demo::Employees>("Code = 'A1'");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "string\n[Code = 'A1']\n");
  auto [one, e2] = textOp(*tenant_);
  ASSERT_FALSE(e2) << e2.Message();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Code, "A1");

  // A filter with arguments prints nothing.
  testing::internal::CaptureStdout();
  auto op = zelk::Find<demo::Employees>("title = ? AND len(code) > ?", "Staff", 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  auto [staff, e3] = op(*tenant_);
  ASSERT_FALSE(e3) << e3.Message();
  ASSERT_EQ(staff.size(), 1u);
  EXPECT_EQ(staff[0].Code, "C333");

  // A sample record, by value and by reference, selects on its set fields.
  demo::Employees sample;
  sample.Title = "Staff";
  sample.Code = "B22";
  testing::internal::CaptureStdout();
  auto [byValue, e4] = zelk::Find<demo::Employees>(sample)(*tenant_);
  auto [byRef, e5] = zelk::Find<demo::Employees>(&sample)(*tenant_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "struct\nptr\n");
  ASSERT_FALSE(e4) << e4.Message();
  ASSERT_FALSE(e5) << e5.Message();
  ASSERT_EQ(byValue.size(), 1u);
  ASSERT_EQ(byRef.size(), 1u);
  EXPECT_EQ(byRef[0].EmployeeId, byValue[0].EmployeeId);

  // Refused argument lists.
  testing::internal::CaptureStdout();
  EXPECT_EQ(zelk::Find<demo::Employees>(5)(*tenant_).err.Message(),
            "invalid entity or query condition: [5]");
  EXPECT_EQ(zelk::Find<demo::Employees>(sample, 2)(*tenant_).err.Message(), "not support yet");
  EXPECT_EQ(zelk::Find<demo::Employees>(demo::Employees{})(*tenant_).err.Message(),
            "sample record has no set field to filter by");
  EXPECT_EQ(zelk::Find<demo::Employees>(nullptr)(*tenant_).err.Message(),
            "invalid entity or query condition: [<nil>]");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "int32\nstruct\n");
}

// A Find made again with a filter it was made with before reads that
// filter's rows of its own type's table with this call's arguments: the same
// text on two record types, alternately, with other arguments each time.
TEST_P(InsertFind, TheSameFilterMadeAgainReadsItsOwnTypeWithItsOwnArguments) {
  for (const char* code : {"E1", "E2"}) {
    demo::Employees e;
    e.Code = code;
    ASSERT_OK(tenant_->Insert(e));
  }
  demo::Departments d;
  d.Code = "D1";
  d.Name = "Sales";
  ASSERT_OK(tenant_->Insert(d));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (const char* code : {"E1", "E2", "D1"}) {
      auto [employees, err] = zelk::Find<demo::Employees>("code = ?", code)(*tenant_);
      ASSERT_OK(err);
      ASSERT_EQ(employees.size(), code[0] == 'E' ? 1u : 0u) << code;
      if (!employees.empty()) {
        EXPECT_EQ(employees[0].Code, code);
      }
      auto [departments, derr] = zelk::Find<demo::Departments>("code = ?", code)(*tenant_);
      ASSERT_OK(derr);
      ASSERT_EQ(departments.size(), code[0] == 'D' ? 1u : 0u) << code;
      if (!departments.empty()) {
        EXPECT_EQ(departments[0].Name, "Sales");
      }
    }
  }
}

// Find's diagnostic lines go to the output sink, one line a call, exactly as
// standard output gets them by default; silenced, they go nowhere and the
// query still runs.
TEST_P(InsertFind, FindDiagnosticLinesGoToTheOutputSink) {
  demo::Employees e;
  e.Code = "S1";
  ASSERT_OK(tenant_->Insert(e));

  testing::internal::CaptureStdout();
  std::vector<std::string> calls;
  {
    zelk::testenv::OutputCapture capture;
    auto op = zelk::Find<demo::Employees>("Code = 'S1'");
    demo::Employees sample;
    sample.Code = "S1";
    auto byRef = zelk::Find<demo::Employees>(&sample);
    calls = capture.calls();
  }
  {
    zelk::testenv::OutputSilenced silence;
    auto [found, err] = zelk::Find<demo::Employees>("Code = 'S1'")(*tenant_);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(found.size(), 1u);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(calls, (std::vector<std::string>{"string\n", "[Code = 'S1']\n", "ptr\n"}));
}

TEST_P(InsertFind, RowsScanAppendsAndStopsAtAFailingRow) {
  // Rows come back in title order: codes A, B, then NULL, which the record's
  // text field cannot hold.
  for (auto [code, title] : {std::pair{"A", "t1"}, {"B", "t2"}, {"C", "t3"}}) {
    demo::Employees e;
    e.Code = code;
    e.Title = title;
    ASSERT_OK(tenant_->Insert(e));
  }
  auto [rows, err] = tenant_->Query(
      "SELECT CASE WHEN code = 'C' THEN NULL ELSE code END AS Code, title AS Title "
      "FROM employees ORDER BY title");
  ASSERT_FALSE(err) << err.Message();
  std::vector<demo::Employees> list(2);
  list[0].Code = "old0";
  list[1].Code = "old1";
  zelk::Error scanErr = rows.Scan(&list);
  EXPECT_TRUE(scanErr);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].Code, "old0");
  EXPECT_EQ(list[2].Code, "A");
  EXPECT_EQ(list[3].Code, "B");
  EXPECT_EQ(list[3].Title, "t2");
  (void)rows.Close();  // done with it

  std::vector<demo::Employees>* nothing = nullptr;
  auto [rows2, err2] = tenant_->Query("SELECT code FROM employees");
  ASSERT_FALSE(err2);
  EXPECT_EQ(rows2.Scan(nothing).Message(), "dest must be a non-nil pointer to a slice");
}

TEST_P(InsertFind, ToMapAndToJSON) {
  demo::Employees e;
  e.Code = "<b>&";
  e.Title = "T";
  ASSERT_OK(tenant_->Insert(e));
  auto [rows, err] =
      tenant_->Query("SELECT code AS Code, title AS Title, userid AS UserId FROM employees");
  ASSERT_FALSE(err) << err.Message();
  auto [json, jerr] = rows.ToJSON();
  ASSERT_FALSE(jerr) << jerr.Message();
  EXPECT_EQ(json,
            "[\n  {\n    \"Code\": \"\\u003cb\\u003e\\u0026\",\n    \"Title\": \"T\",\n"
            "    \"UserId\": null\n  }\n]");

  auto [empty, err2] = tenant_->Query("SELECT code FROM employees WHERE 1 = 0");
  ASSERT_FALSE(err2);
  auto [emptyJson, err3] = empty.ToJSON();
  EXPECT_FALSE(err3);
  EXPECT_EQ(emptyJson, "[]");

  auto [maps, err4] = tenant_->Query("SELECT code AS Code, code AS Code FROM employees");
  ASSERT_FALSE(err4);
  auto [list, err5] = maps.ToMap();
  ASSERT_FALSE(err5);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].size(), 1u);
  EXPECT_EQ(list[0].at("Code").Text(), "<b>&");
}

INSTANTIATE_TEST_SUITE_P(Servers, InsertFind, ::testing::Values("postgres", "mysql"), DriverName);

}  // namespace
}  // namespace datatest
