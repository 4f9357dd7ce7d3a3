// A NOT NULL field added to a record whose table already holds rows: the
// migration must still pass on every server, the rows getting the zero value
// of the column's type, and the column must end as on a table created new
// (no default left behind).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scratch_db.h"
#include "zelk/types.h"

// The record as first deployed, and the same table one release later.
namespace zerov1 {
struct Ticket {
  long long Id = 0;
  std::string Title;
};
ZELK_RECORD(Ticket, ZELK_FIELD(Id, "pk;df:auto"), ZELK_FIELD(Title, "nvarchar(40)"))
}  // namespace zerov1

namespace zerov2 {
struct Ticket {
  long long Id = 0;
  std::string Title;
  int Priority = 0;
  std::string Owner;
  bool Urgent = false;
  double Weight = 0;
  zelk::TimePoint Due;
  zelk::Uuid Ref;
  std::string Code;
  std::optional<int> Maybe;
  int Level = 0;
};
ZELK_RECORD(Ticket, ZELK_FIELD(Id, "pk;df:auto"), ZELK_FIELD(Title, "nvarchar(40)"),
            ZELK_FIELD(Priority), ZELK_FIELD(Owner), ZELK_FIELD(Urgent), ZELK_FIELD(Weight),
            ZELK_FIELD(Due), ZELK_FIELD(Ref), ZELK_FIELD(Code, "nvarchar(8)"), ZELK_FIELD(Maybe),
            ZELK_FIELD(Level, "df:3"))
}  // namespace zerov2

namespace {

const zelk::SqlCommandAddColumn* addColumn(const zelk::SqlCommandList& list,
                                           std::string_view column) {
  for (const auto& c : list) {
    auto* add = dynamic_cast<const zelk::SqlCommandAddColumn*>(c.get());
    if (add && add->ColName == column) return add;
  }
  return nullptr;
}

TEST(ZeroDefault, OnlyNotNullColumnsWithoutADefaultGetTheZeroForm) {
  auto [entity, err] = zelk::CreateEntityType(zerov2::Ticket{});
  ASSERT_FALSE(err) << err.Message();
  auto [pg, pgErr] = zelk::executorForDriver("postgres")->getSQlCreateTable(entity);
  auto [ms, msErr] = zelk::executorForDriver("mssql")->getSQlCreateTable(entity);
  auto [my, myErr] = zelk::executorForDriver("mysql")->getSQlCreateTable(entity);
  ASSERT_FALSE(pgErr || msErr || myErr);

  // The plain form is the one every new table gets; the zero form adds the
  // zero value as a passing default and removes it in the same batch.
  const auto* code = addColumn(pg, "Code");
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->Sql,
            "ALTER TABLE \"Ticket\" ADD COLUMN \"Code\" citext  NOT NULL;ALTER TABLE IF EXISTS "
            "\"Ticket\" ADD CONSTRAINT \"Ticket_Code_check_length\" CHECK (char_length(\"Code\") "
            "<= 8) NOT VALID;;");
  EXPECT_EQ(code->ZeroDefaultSql,
            "ALTER TABLE \"Ticket\" ADD COLUMN \"Code\" citext  NOT NULL DEFAULT '';ALTER TABLE "
            "\"Ticket\" ALTER COLUMN \"Code\" DROP DEFAULT;ALTER TABLE IF EXISTS \"Ticket\" ADD "
            "CONSTRAINT \"Ticket_Code_check_length\" CHECK (char_length(\"Code\") <= 8) NOT "
            "VALID;;");
  const auto* urgent = addColumn(ms, "Urgent");
  ASSERT_NE(urgent, nullptr);
  EXPECT_EQ(urgent->ZeroDefaultSql,
            "IF NOT EXISTS (SELECT 1 FROM sys.columns WHERE Name = N'Urgent' AND Object_ID = "
            "Object_ID(N'Ticket')) BEGIN \nALTER TABLE [Ticket] ADD [Urgent] BIT  NOT NULL "
            "CONSTRAINT [Ticket_Urgent_zero] DEFAULT 0;\nALTER TABLE [Ticket] DROP CONSTRAINT "
            "[Ticket_Urgent_zero];\n END;");
  struct Zero {
    const char* column;
    const char* pg;
    const char* mssql;
  };
  for (const Zero& z :
       {Zero{"Priority", " DEFAULT 0;", " DEFAULT 0;"},
        Zero{"Owner", " DEFAULT '';", " DEFAULT N'';"},
        Zero{"Urgent", " DEFAULT false;", " DEFAULT 0;"},
        Zero{"Weight", " DEFAULT 0;", " DEFAULT 0;"},
        Zero{"Due", " DEFAULT '0001-01-01 00:00:00';", " DEFAULT '17530101 00:00:00';"},
        Zero{"Ref", " DEFAULT '00000000-0000-0000-0000-000000000000';",
             " DEFAULT '00000000-0000-0000-0000-000000000000';"}}) {
    SCOPED_TRACE(z.column);
    EXPECT_NE(addColumn(pg, z.column)->ZeroDefaultSql.find(z.pg), std::string::npos);
    EXPECT_NE(addColumn(ms, z.column)->ZeroDefaultSql.find(z.mssql), std::string::npos);
    // MariaDB and MySQL fill the zero value themselves.
    EXPECT_EQ(addColumn(my, z.column)->ZeroDefaultSql, "");
  }
  // A nullable column, or one with its own default, needs nothing.
  for (const char* column : {"Maybe", "Level"}) {
    SCOPED_TRACE(column);
    EXPECT_EQ(addColumn(pg, column)->ZeroDefaultSql, "");
    EXPECT_EQ(addColumn(ms, column)->ZeroDefaultSql, "");
  }
}

class ZeroDefaultOnServer : public testing::TestWithParam<std::string> {};

TEST_P(ZeroDefaultOnServer, AddedNotNullColumnsMigrateATableThatHoldsRows) {
  auto cfg = zelk::testenv::ServerCfg(GetParam());
  if (!cfg) GTEST_SKIP() << zelk::testenv::kNoServer;
  const bool pg = GetParam() == "postgres";
  zelk::testenv::ScratchDb db(*cfg);
  ASSERT_FALSE(db.Err()) << db.Err().Message();
  zelk::sql::DB pool = db.Open();
  if (pg) {
    ASSERT_FALSE(pool.Exec("CREATE EXTENSION IF NOT EXISTS citext").err);
  }
  const zelk::IExecutor& ex = *zelk::executorForDriver(GetParam());

  ASSERT_FALSE(ex.createTable(db.Name(), zerov1::Ticket{})(pool));
  ASSERT_FALSE(pool.Exec(pg ? "INSERT INTO \"Ticket\" (\"Title\") VALUES ('a'), ('b')"
                            : "INSERT INTO `Ticket` (`Title`) VALUES ('a'), ('b')")
                   .err);

  zelk::Error err = ex.createTable(db.Name(), zerov2::Ticket{})(pool);
  ASSERT_FALSE(err) << err.Message();

  long long priority = -1, urgent = -1, zeroRefs = -1, rows = -1, level = -1;
  std::string owner = "x", code = "x";
  double weight = -1;
  ASSERT_FALSE(
      pool.QueryRow(pg ? "SELECT COUNT(*), MAX(\"Priority\"), MAX(\"Owner\"::text), "
                         "MAX(\"Urgent\"::int), MAX(\"Weight\"), MAX(\"Code\"::text), "
                         "SUM(CASE WHEN \"Ref\" = '00000000-0000-0000-0000-000000000000' THEN 1 "
                         "ELSE 0 END), MAX(\"Level\") FROM \"Ticket\""
                       : "SELECT COUNT(*), MAX(`Priority`), MAX(`Owner`), MAX(`Urgent`), "
                         "MAX(`Weight`), MAX(`Code`), SUM(CASE WHEN `Ref` = '' THEN 1 ELSE 0 "
                         "END), MAX(`Level`) FROM `Ticket`")
          .Scan(&rows, &priority, &owner, &urgent, &weight, &code, &zeroRefs, &level));
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(priority, 0);
  EXPECT_EQ(owner, "");
  EXPECT_EQ(urgent, 0);
  EXPECT_EQ(weight, 0);
  EXPECT_EQ(code, "");
  EXPECT_EQ(zeroRefs, 2);
  EXPECT_EQ(level, 3);

  if (pg) {
    // No default is left: the columns are as a table created new has them.
    long long withDefault = -1;
    ASSERT_FALSE(pool.QueryRow("SELECT COUNT(*) FROM information_schema.columns WHERE "
                               "table_name = 'Ticket' AND column_default IS NOT NULL AND "
                               "column_name NOT IN ('Id', 'Level')")
                     .Scan(&withDefault));
    EXPECT_EQ(withDefault, 0);
    zelk::Error missing = pool.Exec("INSERT INTO \"Ticket\" (\"Title\") VALUES ('c')").err;
    EXPECT_EQ(missing.SqlState(), "23502") << missing.Message();
  }
  (void)pool.Close();  // done with it
}

INSTANTIATE_TEST_SUITE_P(Servers, ZeroDefaultOnServer, testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
