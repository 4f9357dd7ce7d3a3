// The PostgreSQL compiler of a tenant that is a schema of a shared database
// (Compiler::Schema): every table it prints carries the schema, quoted, so
// that the text never depends on a connection's search_path; the functions
// that reach other schemas through a name in their text are refused; and a
// text compiled for one schema is never handed to another. No server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compile_helpers.h"

namespace zelk {
namespace {

using testing::compile;
using testing::withCatalogue;

CompilerPostgres schemaCompiler(const std::string& schema) {
  CompilerPostgres c = withCatalogue<CompilerPostgres>();
  c.compiler.OwnTablesOnly = true;
  c.compiler.Schema = schema;
  return c;
}

struct Printed {
  std::string sql, postgres;
};

TEST(SchemaQualified, EveryTableCarriesTheSchemaColumnsKeepTheirTable) {
  const std::vector<Printed> cases = {
      {"SELECT * FROM employees WHERE len(code)>=?",
       R"(SELECT * FROM "acme"."Employees" WHERE LENGTH("Employees"."Code") >= $1)"},
      {"SELECT e.name, d.name FROM employees e JOIN departments d ON e.deptid = d.id",
       R"(SELECT "e"."Name", "d"."Name" FROM "acme"."Employees" AS "e" join "acme"."Departments" AS "d" ON "e"."DeptId" = "d"."Id")"},
      {"SELECT employees.* FROM employees",
       R"(SELECT "acme"."Employees".* FROM "acme"."Employees")"},
      {"SELECT name FROM departments WHERE id IN (SELECT deptid FROM employees)",
       R"(SELECT "Departments"."Name" FROM "acme"."Departments" WHERE "Departments"."Id" in (SELECT "Employees"."DeptId" FROM "acme"."Employees"))"},
      {"INSERT INTO employees (code, name) VALUES (?, ?)",
       R"(INSERT INTO "acme"."Employees" ("Code", "Name") VALUES ($1, $2))"},
      {"UPDATE employees SET name = ? WHERE code = ?",
       R"(UPDATE "acme"."Employees" SET "Name" = $1 WHERE "Employees"."Code" = $2)"},
      {"DELETE FROM employees WHERE code = ?",
       R"(DELETE FROM "acme"."Employees" WHERE "Employees"."Code" = $1)"},
      {"DELETE e FROM employees e JOIN departments d ON e.deptid = d.id WHERE d.name = ?",
       R"(DELETE FROM "acme"."Employees" AS "e" USING "acme"."Departments" AS "d" WHERE ("e"."DeptId" = "d"."Id") AND ("d"."Name" = $1))"},
      {"WITH x AS (SELECT code FROM employees) SELECT code FROM x",
       R"(WITH "x" AS (SELECT "Employees"."Code" FROM "acme"."Employees") SELECT "x"."Code" FROM "x")"},
  };
  const CompilerPostgres pg = schemaCompiler("acme");
  for (const Printed& c : cases) EXPECT_EQ(compile(pg, c.sql), c.postgres) << c.sql;
}

// The schema is a tenant's name, which comes from outside: a quote in it is
// doubled, so that it stays one name whatever it holds.
TEST(SchemaQualified, AHostileSchemaNameStaysOneName) {
  const CompilerPostgres pg = schemaCompiler("we\"ird\".\"Employees\" --");
  EXPECT_EQ(compile(pg, "SELECT code FROM employees"),
            R"(SELECT "Employees"."Code" FROM "we""ird"".""Employees"" --"."Employees")");
}

TEST(SchemaQualified, OtherSchemasAndTheirReachAreRefused) {
  const CompilerPostgres pg = schemaCompiler("acme");
  auto qualifier = [](const std::string& name) {
    return "ERROR: not support database qualifier `" + name +
           "`: a statement names only its own database's tables and functions";
  };
  const std::vector<Printed> refused = {
      // Written qualifiers: another tenant, the server's catalogues, the
      // extensions' schema, even the tenant's own (the compiler adds it).
      {"SELECT * FROM globex.employees", qualifier("globex")},
      {"SELECT * FROM acme.employees", qualifier("acme")},
      {"SELECT * FROM pg_catalog.pg_class", qualifier("pg_catalog")},
      {"SELECT * FROM information_schema.tables", qualifier("information_schema")},
      {"SELECT * FROM public.employees", qualifier("public")},
      {"SELECT globex.employees.code FROM employees", qualifier("globex")},
      // Relations the catalogue lacks.
      {"SELECT * FROM pg_namespace",
       "ERROR: not support table `pg_namespace`: a statement names only its own database's "
       "tables"},
  };
  for (const Printed& c : refused) EXPECT_EQ(compile(pg, c.sql), c.postgres) << c.sql;

  // Functions that take a relation's name as text, or read what the shared
  // session did for another tenant.
  for (const char* sql : {
           "SELECT nextval('globex.\"Employees_Seq_seq\"')",
           "SELECT setval('globex.s', 1)",
           "SELECT currval('globex.s')",
           "SELECT lastval()",
           "SELECT to_regclass('globex.\"Employees\"')",
           "SELECT has_table_privilege('globex.\"Employees\"', 'select')",
           "SELECT regclassin('globex.x')",
           "SELECT obj_description(1)",
           "SELECT brin_summarize_new_values('globex.i')",
       }) {
    EXPECT_TRUE(compile(pg, sql).starts_with("ERROR: not support function ")) << sql;
  }
  // Functions whose names resemble them stay callable.
  EXPECT_EQ(compile(pg, "SELECT regexp_replace(code, 'a', 'b') FROM employees"),
            R"(SELECT regexp_replace("Employees"."Code", 'a', 'b') FROM "acme"."Employees")");
}

// Where each tenant has a database of its own, a sequence named in text is
// one of that database: nextval keeps working there.
TEST(SchemaQualified, ADatabaseTenantKeepsItsSequenceFunctions) {
  CompilerPostgres pg = withCatalogue<CompilerPostgres>();
  pg.compiler.OwnTablesOnly = true;
  EXPECT_EQ(compile(pg, "SELECT nextval('s')"), "SELECT nextval('s')");
}

// The process-wide cache answers a text that some compiler printed with the
// text itself. A schema's compiler never consults it: another tenant's
// compiled text would come back as it is and read that tenant's tables.
TEST(SchemaQualified, ATextCompiledForOneSchemaIsNotTakenByAnother) {
  const CompilerPostgres acme = schemaCompiler("acme");
  const CompilerPostgres globex = schemaCompiler("globex");
  const std::string compiled = compile(acme, "SELECT code FROM employees");
  ASSERT_EQ(compiled, R"(SELECT "Employees"."Code" FROM "acme"."Employees")");
  EXPECT_EQ(compile(acme, compiled).substr(0, 7), "ERROR: ");
  EXPECT_EQ(compile(globex, compiled).substr(0, 7), "ERROR: ");
  EXPECT_EQ(compile(globex, "SELECT code FROM employees"),
            R"(SELECT "Employees"."Code" FROM "globex"."Employees")");
}

}  // namespace
}  // namespace zelk
