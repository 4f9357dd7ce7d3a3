// What a tenant's statements may name, compiled for the three dialects with
// a tenant database's compiler (its own catalogue, OwnTablesOnly): relations
// outside the catalogue are refused, and so are the functions each dialect's
// rules refuse; the tenant's own tables, the aliases of its derived tables
// and the harmless functions still compile. No server is needed.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "compile_helpers.h"

namespace zelk {
namespace {

using testing::compile;
using testing::withCatalogue;

template <class C>
C tenantCompiler() {
  C c = withCatalogue<C>();
  c.compiler.OwnTablesOnly = true;
  return c;
}

std::string tableRefused(std::string_view table) {
  return "ERROR: not support table `" + std::string(table) +
         "`: a statement names only its own database's tables";
}

std::string qualifierRefused(std::string_view qualifier) {
  return "ERROR: not support database qualifier `" + std::string(qualifier) +
         "`: a statement names only its own database's tables and functions";
}

// The outcome on each dialect: the error, or "" for a statement that
// compiles (its text is the statement tests' business).
struct Case {
  std::string sql;
  std::string mssql, mysql, postgres;
};

Case everywhere(std::string sql, const std::string& error) {
  return {std::move(sql), error, error, error};
}

void expectCases(const std::vector<Case>& cases) {
  const auto ms = tenantCompiler<CompilerMssql>();
  const auto my = tenantCompiler<CompilerMySql>();
  const auto pg = tenantCompiler<CompilerPostgres>();
  auto expect = [](const ICompiler& c, const Case& k, const std::string& want, const char* name) {
    const std::string got = compile(c, k.sql);
    if (want.empty()) {
      EXPECT_FALSE(got.starts_with("ERROR: ") || got.starts_with("RAISE: "))
          << name << ": " << k.sql << "\n  " << got;
    } else {
      EXPECT_EQ(got, want) << name << ": " << k.sql;
    }
  };
  for (const Case& k : cases) {
    expect(ms, k, k.mssql, "mssql");
    expect(my, k, k.mysql, "mysql");
    expect(pg, k, k.postgres, "postgres");
  }
}

TEST(TenantPolicy, OwnTablesAliasesAndDerivedTablesCompile) {
  expectCases({
      everywhere("SELECT * FROM employees WHERE len(code) >= ?", ""),
      everywhere("SELECT e.*, d.name FROM Employees e JOIN Departments d ON e.deptid = d.id", ""),
      everywhere("SELECT E.code FROM Employees e JOIN Departments d ON e.deptid = d.id", ""),
      everywhere("SELECT x.n FROM (SELECT name AS n FROM Employees) x WHERE x.n = ?", ""),
      everywhere("SELECT x.* FROM (SELECT name AS n FROM Employees) AS x", ""),
      // A correlated subquery names the outer table by its name, or by alias.
      everywhere("SELECT code FROM Employees WHERE deptid IN "
                 "(SELECT id FROM Departments WHERE Departments.name = Employees.name)",
                 ""),
      everywhere("SELECT code FROM Employees e WHERE deptid IN "
                 "(SELECT d.id FROM Departments d WHERE d.name = e.name)",
                 ""),
      everywhere("INSERT INTO Employees (code) SELECT name FROM Departments", ""),
      everywhere("UPDATE Employees SET name = ? WHERE code = ?", ""),
      everywhere("DELETE FROM Employees WHERE code = ?", ""),
      // The queries of a WITH clause are tables of the statement, even under
      // the name of a server's own relation, which they hide.
      everywhere("WITH recent AS (SELECT code FROM Employees) SELECT r.code FROM recent r", ""),
      everywhere("WITH c AS (SELECT code FROM Employees) SELECT c.* FROM c WHERE code IN "
                 "(SELECT code FROM c)",
                 ""),
      everywhere("WITH pg_stat_activity AS (SELECT 1 AS a) SELECT a FROM pg_stat_activity", ""),
      // The target of a joined DELETE is an alias of its table list.
      {"DELETE e FROM Employees e JOIN Departments d ON e.deptid = d.id WHERE d.name = ?", "", "",
       ""},
  });
}

TEST(TenantPolicy, RelationsOutsideTheCatalogueAreRefusedWhereverTheyStand) {
  expectCases({
      everywhere("SELECT * FROM pg_stat_activity", tableRefused("pg_stat_activity")),
      everywhere("SELECT datname FROM pg_database", tableRefused("pg_database")),
      everywhere("SELECT * FROM sysobjects", tableRefused("sysobjects")),
      everywhere("SELECT * FROM Employees e JOIN pg_authid a ON a.rolname = e.name",
                 tableRefused("pg_authid")),
      everywhere("SELECT * FROM Employees WHERE code IN (SELECT query FROM pg_stat_activity)",
                 tableRefused("pg_stat_activity")),
      everywhere("SELECT x.q FROM (SELECT query AS q FROM pg_stat_activity) x",
                 tableRefused("pg_stat_activity")),
      everywhere("SELECT 0 FROM Employees UNION SELECT usename FROM pg_user",
                 tableRefused("pg_user")),
      everywhere("INSERT INTO pg_largeobject (loid) VALUES (1)", tableRefused("pg_largeobject")),
      everywhere("INSERT INTO Employees (code) SELECT query FROM pg_stat_activity",
                 tableRefused("pg_stat_activity")),
      everywhere("UPDATE user SET name = ?", tableRefused("user")),
      everywhere("DELETE FROM Secrets WHERE 1 = 1", tableRefused("Secrets")),
      // Inside a WITH clause, and a name that refers to its own query (which
      // only RECURSIVE would allow) is a table like any other.
      everywhere("WITH c AS (SELECT query FROM pg_stat_activity) SELECT * FROM c",
                 tableRefused("pg_stat_activity")),
      everywhere("WITH pg_user AS (SELECT * FROM pg_user) SELECT * FROM pg_user",
                 tableRefused("pg_user")),
      // A column's or a star's table that is no alias of the statement.
      everywhere("SELECT pg_stat_activity.* FROM Employees", tableRefused("pg_stat_activity")),
      everywhere("SELECT code FROM Employees WHERE pg_database.datname = ?",
                 tableRefused("pg_database")),
      // The target of a joined DELETE that is neither an alias nor a table.
      {"DELETE pg_class FROM Employees e JOIN Departments d ON e.deptid = d.id",
       tableRefused("pg_class"), tableRefused("pg_class"),
       "ERROR: not support DELETE target pg_class: it names no table of the statement"},
      // Another database or schema, in every form.
      everywhere("SELECT * FROM information_schema.tables", qualifierRefused("information_schema")),
      everywhere("SELECT * FROM mysql.user", qualifierRefused("mysql")),
      everywhere("SELECT * FROM pg_catalog.pg_stat_activity", qualifierRefused("pg_catalog")),
      everywhere("SELECT * FROM Employees JOIN other_db.t ON 1 = 1", qualifierRefused("other_db")),
      everywhere("SELECT sys.objects.name FROM Employees", qualifierRefused("sys")),
  });
}

TEST(TenantPolicy, EachDialectRefusesTheFunctionsThatReachPastTheStatement) {
  auto pgOnly = [](std::string sql, std::string error) {
    return Case{std::move(sql), "", "", std::move(error)};
  };
  auto myOnly = [](std::string sql, std::string error) {
    return Case{std::move(sql), "", std::move(error), ""};
  };
  auto msOnly = [](std::string sql, std::string error) {
    return Case{std::move(sql), std::move(error), "", ""};
  };
  const std::string admin = ": a function of the server's administration";
  expectCases({
      pgOnly("SELECT set_config('client_encoding', 'LATIN1', false)",
             "ERROR: not support function set_config: changes a setting of the session, which "
             "the pooled connection keeps"),
      pgOnly("SELECT current_setting('data_directory')",
             "ERROR: not support function current_setting: reads the server's settings, which "
             "hold its paths and may hold secrets"),
      pgOnly("SELECT pg_terminate_backend(?)",
             "ERROR: not support function pg_terminate_backend" + admin),
      pgOnly("SELECT PG_Cancel_Backend(?)",
             "ERROR: not support function PG_Cancel_Backend" + admin),
      pgOnly("SELECT pg_read_file('/etc/passwd')",
             "ERROR: not support function pg_read_file" + admin),
      pgOnly("SELECT pg_ls_dir('.')", "ERROR: not support function pg_ls_dir" + admin),
      pgOnly("SELECT pg_reload_conf()", "ERROR: not support function pg_reload_conf" + admin),
      pgOnly("SELECT pg_advisory_lock(1)", "ERROR: not support function pg_advisory_lock" + admin),
      pgOnly("SELECT pg_try_advisory_lock_shared(1)",
             "ERROR: not support function pg_try_advisory_lock_shared" + admin),
      pgOnly("SELECT pg_advisory_unlock_all()",
             "ERROR: not support function pg_advisory_unlock_all" + admin),
      pgOnly("SELECT pg_notify('c', 'x')", "ERROR: not support function pg_notify" + admin),
      pgOnly("SELECT pg_stat_get_activity(NULL)",
             "ERROR: not support function pg_stat_get_activity" + admin),
      pgOnly("SELECT lo_import('/etc/passwd')",
             "ERROR: not support function lo_import: large objects; lo_import and lo_export "
             "read and write the server's files"),
      pgOnly("SELECT dblink_connect('x')",
             "ERROR: not support function dblink_connect: reaches other databases and servers"),
      pgOnly("SELECT query_to_xml('SELECT * FROM pg_authid', true, false, '')",
             "ERROR: not support function query_to_xml: runs the query text it is given"),
      pgOnly("SELECT table_to_xml('pg_authid', true, false, '')",
             "ERROR: not support function table_to_xml: reads the relation named in its text"),
      myOnly("SELECT 0, LOAD_FILE('/etc/passwd'), 0",
             "ERROR: not support function LOAD_FILE: reads a file of the server host"),
      myOnly("SELECT GET_LOCK('x', 0)",
             "ERROR: not support function GET_LOCK: takes a server-wide lock that outlives the "
             "statement"),
      myOnly("SELECT release_lock('x')",
             "ERROR: not support function release_lock: releases a server-wide lock"),
      myOnly("SELECT RELEASE_ALL_LOCKS()",
             "ERROR: not support function RELEASE_ALL_LOCKS: releases server-wide locks"),
      myOnly("SELECT IS_USED_LOCK('x')",
             "ERROR: not support function IS_USED_LOCK: tells which session holds a server-wide "
             "lock"),
      myOnly("SELECT IS_FREE_LOCK('x')",
             "ERROR: not support function IS_FREE_LOCK: tells whether another session holds a "
             "server-wide lock"),
      myOnly("SELECT MASTER_POS_WAIT('f', 4)",
             "ERROR: not support function MASTER_POS_WAIT: waits on the server's replication"),
      myOnly("SELECT MASTER_GTID_WAIT('0-1-1')",
             "ERROR: not support function MASTER_GTID_WAIT: waits on the server's replication"),
      myOnly("SELECT sys_exec('id')",
             "ERROR: not support function sys_exec: runs commands or reads the environment of the "
             "server host"),
      msOnly("SELECT xp_cmdshell('dir')",
             "ERROR: not support function xp_cmdshell: an extended procedure: commands, files and "
             "registry of the server host"),
      msOnly("SELECT sp_executesql('SELECT 1')",
             "ERROR: not support function sp_executesql: a system procedure: runs text "
             "(sp_executesql), changes the server (sp_configure), reaches other servers"),
      msOnly("SELECT * FROM Employees WHERE code IN (SELECT a FROM Employees WHERE "
             "OPENROWSET('SQLNCLI', 's', 'q') = 1)",
             "ERROR: not support function OPENROWSET: reads files and reaches other servers"),
      msOnly("SELECT OPENDATASOURCE('SQLNCLI', 's')",
             "ERROR: not support function OPENDATASOURCE: reaches other servers"),
      msOnly("SELECT OPENQUERY(s, 'q')",
             "ERROR: not support function OPENQUERY: runs a query on a linked server"),
      msOnly("SELECT DB_NAME(5)", "ERROR: not support function DB_NAME: names other databases"),
      myOnly("SELECT WSREP_SYNC_WAIT_UPTO_GTID('1-1-1')",
             "ERROR: not support function WSREP_SYNC_WAIT_UPTO_GTID: waits on or reads the "
             "cluster's replication"),
      // The harmless members of refused families, and the everyday functions.
      everywhere("SELECT pg_sleep(0), pg_advisory_xact_lock(1), pg_typeof(1)", ""),
      everywhere("SELECT SLEEP(0), BENCHMARK(1, 1)", ""),
      everywhere("SELECT count(*), max(code), coalesce(name, '') FROM Employees", ""),
      // A function refused inside any expression: a filter, a subquery, CASE.
      pgOnly("SELECT * FROM Employees WHERE 1 = 0 OR code = (SELECT pg_read_file('x'))",
             "ERROR: not support function pg_read_file" + admin),
      myOnly("SELECT CASE WHEN code = ? THEN LOAD_FILE('/x') END FROM Employees",
             "ERROR: not support function LOAD_FILE: reads a file of the server host"),
  });
}

TEST(TenantPolicy, RefusalsCarryTheirCategory) {
  const auto pg = tenantCompiler<CompilerPostgres>();
  auto [t, tableErr] = pg.Parse("SELECT * FROM pg_stat_activity");
  EXPECT_EQ(tableErr.Category(), ErrorCategory::UndefinedTable) << tableErr.Message();
  auto [f, functionErr] = pg.Parse("SELECT pg_read_file('x')");
  EXPECT_EQ(functionErr.Category(), ErrorCategory::Permission) << functionErr.Message();
}

// The process-wide cache answers a text that some compiler returned: a text
// compiled by a compiler without a catalogue must not pass a tenant's check.
TEST(TenantPolicy, AnUncheckedCompileNeverAnswersForATenant) {
  const CompilerMySql unchecked;
  const std::string text = compile(unchecked, "SELECT * FROM pg_stat_activity");
  ASSERT_EQ(text, "SELECT * FROM `pg_stat_activity`");
  const auto tenant = tenantCompiler<CompilerMySql>();
  EXPECT_EQ(compile(tenant, text), tableRefused("pg_stat_activity"));
}

// The application's own names, refused on every server, and prefixes of
// names; the rules of the dialects still hold beside them.
TEST(TenantPolicy, AnApplicationRefusesNamesOfItsOwn) {
  RefuseFunction("Zelk_Test_Secret", "reads the application's vault");
  RefuseFunction("zelk_test_udf_*", "the application's own functions");
  const std::string secret =
      "ERROR: not support function zelk_test_secret: reads the application's vault";
  const std::string udf =
      "ERROR: not support function ZELK_TEST_UDF_EXEC: the application's own "
      "functions";
  expectCases({
      everywhere("SELECT zelk_test_secret()", secret),
      everywhere("SELECT * FROM Employees WHERE code = ZELK_TEST_UDF_EXEC('x')", udf),
      everywhere("SELECT zelk_test_udf(1)", ""),  // no "_" after the prefix
      {"SELECT pg_read_file('x')", "", "",
       "ERROR: not support function pg_read_file: a function of the server's administration"},
  });
}

// Statement text from outside comes back as an Error, whatever it holds:
// forms the compiler does not print are refused, never raised.
TEST(TenantPolicy, TextThatDoesNotCompileComesBackAsAnError) {
  const std::vector<std::string> texts = {
      "SELECT CONVERT(code USING utf8mb4) FROM Employees",
      "SELECT CAST(? AS UNSIGNED) FROM Employees",
      "SELECT * FROM Employees WHERE MATCH (name) AGAINST ('x')",
      "SELECT * FROM Employees NATURAL JOIN Departments",
      "SELECT * FROM Employees JOIN Departments USING (name)",
      "SELECT * FROM (Employees, Departments)",
      "SELECT * FROM Employees WHERE (code = 1 OR name = 2)",
      "SELECT * FROM Employees WHERE code IS NULL",
      "PREPARE s FROM 'SELECT * FROM pg_stat_activity'",
      "LOAD DATA INFILE '/etc/passwd' INTO TABLE Employees",
      "SELECT * FROM Employees INTO OUTFILE '/tmp/x'",
      "SELECT @x := 1",
      "SELECT @@datadir",
      "SET @x = 1",
      "SHOW TABLES FROM mysql",
      "USE mysql",
      "BEGIN",
      "CREATE DATABASE x",
      "DROP TABLE Employees",
      "CREATE TABLE x SELECT * FROM Employees",
      "SELECT 'pg_authid'::regclass",
      "TABLE Employees",
      "SELECT * FROM Employees UNION SELECT * FROM Employees UNION (SELECT * FROM Departments)",
      "INSERT INTO Employees (code) (SELECT name FROM Departments) UNION SELECT 1",
  };
  const auto ms = tenantCompiler<CompilerMssql>();
  const auto my = tenantCompiler<CompilerMySql>();
  const auto pg = tenantCompiler<CompilerPostgres>();
  for (const std::string& text : texts) {
    for (const ICompiler* c :
         {static_cast<const ICompiler*>(&ms), static_cast<const ICompiler*>(&my),
          static_cast<const ICompiler*>(&pg)}) {
      EXPECT_TRUE(compile(*c, text).starts_with("ERROR: ")) << text << "\n  " << compile(*c, text);
    }
  }
}

}  // namespace
}  // namespace zelk
