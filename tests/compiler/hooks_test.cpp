// The hook contract seen from both sides: what the walker offers and prints,
// and what each dialect hook answers. Also insert rewriting and concurrent
// compiles.
#include <gtest/gtest.h>

#include <thread>

#include "compile_helpers.h"

namespace zelk {
namespace {

using testing::compile;
using testing::withCatalogue;

Node node(NodeType nt, std::string v, LiteralKind kind = LiteralKind::Unknown) {
  Node n;
  n.Nt = nt;
  n.V = std::move(v);
  n.Kind = kind;
  return n;
}

std::string answer(const Compiler& c, Node n) {
  if (Error e = c.OnParse(n)) return "ERROR: " + e.Message();
  return n.V;
}

TEST(Walker, WithoutAHookOnlyStatementsThatNeedNoNodeCompile) {
  Compiler c;
  EXPECT_EQ(compile(c, "SELECT *"), "SELECT *");
  EXPECT_EQ(compile(c, "SELECT * FROM t"),
            "RAISE: OnCompiler is nil, please set it by using Compiler.OnCompiler=???");
}

// The worked example: the nodes the SQL Server hook sees, in order.
TEST(Walker, OffersTheBenchmarkStatementsNodesInOrder) {
  static thread_local std::vector<std::string> seen;
  seen.clear();
  Compiler c = withCatalogue<CompilerMssql>().compiler;
  c.OnCompiler = [](const Compiler& w, Node& n) {
    std::string line = std::string(String(n.Nt)) + " " + n.V;
    for (const Node& arg : n.C) line += " | " + arg.V;
    seen.push_back(line);
    return onCompilerMssql(w, n);
  };
  auto [text, err] = c.parse("SELECT * FROM Employees WHERE len(code)>=?");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(text, "SELECT * FROM [Employees] WHERE LEN([Employees].[Code]) >= ?");
  EXPECT_EQ(seen, (std::vector<std::string>{"TableName Employees", "Field Employees.code",
                                            "Function len | [Employees].[Code]", "Params v1"}));
}

// A dialect's own hook has names and placeholders printed without a node;
// an application hook that hands every node on to it must get the same
// texts, the same errors and the same report of unknown names, with a
// schema too, with names holding quotes and dots, with names too long to
// print on the stack, and with placeholders PostgreSQL cannot number.
TEST(Walker, NamesPrintAlikeWithTheDialectsHookAndAnApplicationsHook) {
  const std::string longName(300, 'n');
  const std::vector<std::string> statements{
      "SELECT *, code AS c1 FROM Employees WHERE len(code)>=?",
      "SELECT e.code, d.name AS `x\"y]z` FROM employees e JOIN departments d ON e.deptid = d.id",
      "SELECT `a.b`, missing FROM Employees",
      "SELECT code FROM Nowhere",
      "SELECT " + longName + " AS " + longName + " FROM Employees",
      "SELECT code FROM " + longName,
      "UPDATE Employees SET name = ? WHERE code = ?",
      "DELETE FROM Departments WHERE id IN (SELECT deptid FROM Employees)",
      "SELECT code FROM Employees WHERE code = ? AND name = ? LIMIT ?, ?",
      "SELECT code FROM Employees WHERE code = :who",
  };
  auto forwarding = [](auto builtin) {
    return [builtin](const Compiler& w, Node& n) { return builtin(w, n); };
  };
  std::vector<std::pair<Compiler, OnCompilerHook>> cases{
      {withCatalogue<CompilerPostgres>().compiler, forwarding(onCompilerPostgres)},
      {withCatalogue<CompilerMySql>().compiler, forwarding(onCompilerMySql)},
      {withCatalogue<CompilerMssql>().compiler, forwarding(onCompilerMssql)},
  };
  Compiler schema = withCatalogue<CompilerPostgres>().compiler;
  schema.Schema = "ac\"me";
  cases.emplace_back(schema, forwarding(onCompilerPostgres));
  for (auto& [builtin, hook] : cases) {
    for (bool ownTablesOnly : {false, true}) {
      builtin.OwnTablesOnly = ownTablesOnly;
      Compiler app = builtin;
      app.OnCompiler = hook;
      for (const std::string& sql : statements) {
        CompileOutcome want = app.compileUncached(sql);
        CompileOutcome got = builtin.compileUncached(sql);
        EXPECT_EQ(got.compiled.value, want.compiled.value) << sql;
        EXPECT_EQ(got.compiled.err.Message(), want.compiled.err.Message()) << sql;
        EXPECT_EQ(got.metUnknownName, want.metUnknownName) << sql;
      }
    }
  }
}

Error limitHook(const Compiler& w, Node& n) {
  if (n.Nt == NodeType::OffsetAndLimit) {
    n.V = n.Offset.empty() || n.Limit.empty() ? n.Limit + n.Offset
                                              : "OFFSET " + n.Offset + " LIMIT " + n.Limit;
    return {};
  }
  return onCompilerMySql(w, n);
}

TEST(Walker, LimitIsPrintedByAHookThatHandlesIt) {
  Compiler c = withCatalogue<CompilerMySql>().compiler;
  c.OnCompiler = limitHook;
  EXPECT_EQ(compile(c, "SELECT code FROM Employees LIMIT 10"),
            "SELECT `Employees`.`Code` FROM `Employees` LIMIT 10");
  EXPECT_EQ(compile(c, "SELECT code FROM Employees LIMIT 5, 10"),
            "SELECT `Employees`.`Code` FROM `Employees` OFFSET 5 LIMIT 10");
  EXPECT_EQ(compile(c, "SELECT code FROM Employees LIMIT ?"),
            "SELECT `Employees`.`Code` FROM `Employees` LIMIT ?");
}

TEST(Walker, AHookErrorStopsTheCompileAndIsReturnedUnchanged) {
  Compiler c = withCatalogue<CompilerMssql>().compiler;
  c.OnCompiler = [](const Compiler& w, Node& n) {
    if (n.Nt == NodeType::Function) return Error::Server("no functions", "42000", 7);
    return onCompilerMssql(w, n);
  };
  auto [text, err] = c.Parse("SELECT len(code) FROM Employees");
  EXPECT_EQ(text, "");
  EXPECT_EQ(err, Error::Server("no functions", "42000", 7));
}

TEST(Walker, AUsingHookMayRewriteTheWholeDelete) {
  Compiler c = withCatalogue<CompilerMssql>().compiler;
  c.OnCompiler = [](const Compiler& w, Node& n) {
    if (n.Nt == NodeType::Using) {
      n.Un->ReNewSQL =
          "DELETE " + n.Un->TargetTable + " FROM " + n.Un->TableName + " WHERE " + n.Un->Where;
      return Error();
    }
    return onCompilerMssql(w, n);
  };
  EXPECT_EQ(compile(c, "DELETE e FROM Employees e WHERE e.code = ?"),
            "DELETE [e] FROM [Employees] AS [e] WHERE [e].[Code] = ?");
}

TEST(DialectHooks, NamesPrintAsTheCatalogueSpellsThem) {
  auto ms = withCatalogue<CompilerMssql>({{"Employees", "Code"}});
  auto my = withCatalogue<CompilerMySql>({{"Employees", "Code"}});
  auto pg = withCatalogue<CompilerPostgres>({{"Employees", "Code"}});
  for (const char* t : {"employees", "EMPLOYEES", "Employees"}) {
    EXPECT_EQ(answer(ms.compiler, node(NodeType::TableName, t)), "[Employees]");
    EXPECT_EQ(answer(my.compiler, node(NodeType::TableName, t)), "`Employees`");
    EXPECT_EQ(answer(pg.compiler, node(NodeType::TableName, t)), "\"Employees\"");
  }
  EXPECT_EQ(answer(ms.compiler, node(NodeType::Field, "employees.code")), "[Employees].[Code]");
  EXPECT_EQ(answer(ms.compiler, node(NodeType::Field, "EMPLOYEES.CODE")), "[Employees].[Code]");
  EXPECT_EQ(answer(my.compiler, node(NodeType::Field, "employees.code")), "`Employees`.`Code`");
  EXPECT_EQ(answer(pg.compiler, node(NodeType::Field, "employees.code")), "\"Employees\".\"Code\"");
  EXPECT_EQ(answer(ms.compiler, node(NodeType::Field, "code")), "[code]");
  EXPECT_EQ(answer(ms.compiler, node(NodeType::TableName, "Foo")), "[Foo]");
  EXPECT_EQ(answer(ms.compiler, node(NodeType::Field, "x.y")), "[x].[y]");
  EXPECT_EQ(answer(ms.compiler, node(NodeType::Field, "Employees.nothere")),
            "[Employees].[nothere]");
  EXPECT_EQ(answer(ms.compiler, node(NodeType::Alias, "e")), "[e]");
  // A quote inside a name is doubled in every dialect.
  EXPECT_EQ(answer(ms.compiler, node(NodeType::TableName, "a]b")), "[a]]b]");
  EXPECT_EQ(answer(my.compiler, node(NodeType::Alias, "a`b")), "`a``b`");
  EXPECT_EQ(answer(pg.compiler, node(NodeType::Field, "t.a\"b")), "\"t\".\"a\"\"b\"");
}

TEST(DialectHooks, Placeholders) {
  auto ms = withCatalogue<CompilerMssql>();
  auto my = withCatalogue<CompilerMySql>();
  auto pg = withCatalogue<CompilerPostgres>();
  EXPECT_EQ(answer(ms.compiler, node(NodeType::Params, "v7")), "?");
  EXPECT_EQ(answer(ms.compiler, node(NodeType::Params, "name")), "?");
  EXPECT_EQ(answer(my.compiler, node(NodeType::Params, "id")), "?");
  EXPECT_EQ(answer(pg.compiler, node(NodeType::Params, "v12")), "$12");
  EXPECT_EQ(answer(pg.compiler, node(NodeType::Params, "name")),
            "ERROR: not support parameter name name");
  EXPECT_EQ(compile(pg, "SELECT ? + ?, ?"), "SELECT $1 + $2, $3");
  EXPECT_EQ(compile(pg, "SELECT * FROM t WHERE a = :name"),
            "ERROR: not support parameter name name");
  EXPECT_EQ(compile(ms, "SELECT * FROM t WHERE a = :name AND b = :id"),
            "SELECT * FROM [t] WHERE [t].[a] = ? AND [t].[b] = ?");
}

TEST(DialectHooks, ValuesWithoutAKindAreClassifiedByText) {
  auto ms = withCatalogue<CompilerMssql>();
  auto pg = withCatalogue<CompilerPostgres>();
  EXPECT_EQ(answer(ms.compiler, node(NodeType::Value, "O'Brien")), "'O''Brien'");
  EXPECT_EQ(answer(ms.compiler, node(NodeType::Value, "")), "''");
  EXPECT_EQ(answer(ms.compiler, node(NodeType::Value, "42")), "42");
  EXPECT_EQ(answer(pg.compiler, node(NodeType::Value, "3.5")), "3.5");
  // With a kind, the kind decides.
  EXPECT_EQ(answer(ms.compiler, node(NodeType::Value, "42", LiteralKind::String)), "'42'");
  EXPECT_EQ(answer(ms.compiler, node(NodeType::Value, "true", LiteralKind::Bool)), "1");
}

TEST(DialectHooks, UnknownKindsComeBackUnchanged) {
  auto ms = withCatalogue<CompilerMssql>();
  for (NodeType nt : {NodeType::Selector, NodeType::Binary, NodeType::Unary, NodeType::OrderBy,
                      NodeType::Where, NodeType::Join}) {
    EXPECT_EQ(answer(ms.compiler, node(nt, "as is")), "as is") << String(nt);
  }
}

// The LIMIT clause each hook writes, whole: row count, offset, both in
// either written order, with and without an ORDER BY of the statement.
TEST(DialectHooks, EveryDialectAnswersTheLimitNode) {
  auto pg = withCatalogue<CompilerPostgres>();
  auto my = withCatalogue<CompilerMySql>();
  auto ms = withCatalogue<CompilerMssql>();
  struct Row {
    const char* offset;
    const char* limit;
    bool offsetFirst, ordered;
    const char *postgres, *mysql, *mssql;
  };
  const Row rows[] = {
      {"", "10", false, true, "LIMIT 10", "LIMIT 10", "OFFSET 0 ROWS FETCH NEXT 10 ROWS ONLY"},
      {"", "10", false, false, "LIMIT 10", "LIMIT 10",
       "ORDER BY (SELECT NULL) OFFSET 0 ROWS FETCH NEXT 10 ROWS ONLY"},
      {"5", "10", true, true, "LIMIT 10 OFFSET 5", "LIMIT 5, 10",
       "OFFSET 5 ROWS FETCH NEXT 10 ROWS ONLY"},
      {"5", "10", false, true, "LIMIT 10 OFFSET 5", "LIMIT 10 OFFSET 5",
       "OFFSET 5 ROWS FETCH NEXT 10 ROWS ONLY"},
      {"5", "", false, true, "OFFSET 5", "LIMIT 18446744073709551615 OFFSET 5", "OFFSET 5 ROWS"},
      {"?", "?", true, true, "LIMIT ? OFFSET ?", "LIMIT ?, ?",
       "OFFSET ? ROWS FETCH NEXT ? ROWS ONLY"},
      {"?", "?", false, true, "LIMIT ? OFFSET ?", "LIMIT ? OFFSET ?",
       "ERROR: not support LIMIT ? OFFSET ? on this server, whose clause takes the offset first: "
       "write LIMIT ?, ?"},
  };
  for (const Row& r : rows) {
    for (auto [c, want] : {std::pair{&pg.compiler, r.postgres}, std::pair{&my.compiler, r.mysql},
                           std::pair{&ms.compiler, r.mssql}}) {
      Node n = node(NodeType::OffsetAndLimit, "");
      n.Offset = r.offset;
      n.Limit = r.limit;
      n.OffsetFirst = r.offsetFirst;
      n.Ordered = r.ordered;
      Error e = c->OnParse(n);
      EXPECT_EQ(e ? "ERROR: " + e.Message() : n.V, want) << r.offset << "," << r.limit;
      if (!e) {
        EXPECT_TRUE(n.IsResolved);
      }
    }
  }
}

// A hook that leaves the limit node alone still gets the walker's message.
TEST(Walker, AHookThatDoesNotAnswerTheLimitNodeIsNamed) {
  Compiler c = withCatalogue<CompilerMySql>().compiler;
  c.OnCompiler = [](const Compiler& w, Node& n) {
    return n.Nt == NodeType::OffsetAndLimit ? Error() : onCompilerMySql(w, n);
  };
  EXPECT_EQ(compile(c, "SELECT code FROM Employees LIMIT 10"),
            "ERROR: It looks like you forget handle Nt value OffsetAndLimit in Resolver function");
}

TEST(InsertRewriting, SqlServerAddsOutputInsertedForOneKey) {
  CompilerMssql c;
  parseInsertInfo p{"Employees",
                    {},
                    "INSERT INTO [Employees] ([Code], [Title]) VALUES (?, ?)",
                    {"EmployeeId"},
                    {}};
  EXPECT_EQ(
      c.parseInsertSQL(p).value,
      "INSERT INTO [Employees] ([Code], [Title])  OUTPUT INSERTED.[EmployeeId] VALUES (?, ?)");
  p.keyColsNames = {"Id] FROM x; --"};
  EXPECT_EQ(
      c.parseInsertSQL(p).value,
      "INSERT INTO [Employees] ([Code], [Title])  OUTPUT INSERTED.[Id]] FROM x; --] VALUES (?, ?)");
  p.keyColsNames = {"A", "B"};
  EXPECT_EQ(c.parseInsertSQL(p).value, p.SqlInsert);
  p.keyColsNames = {};
  EXPECT_EQ(c.parseInsertSQL(p).value, p.SqlInsert);
  p = {"T", {}, "INSERT INTO [T] ([a]) SELECT 1", {"Id"}, {}};
  EXPECT_EQ(c.parseInsertSQL(p).value, p.SqlInsert);
}

TEST(InsertRewriting, MySqlAppendsAReadBackQuery) {
  CompilerMySql c;
  parseInsertInfo p{"Employees", {"CreatedOn", "Status"}, "INSERT x", {"Id"}, {}};
  EXPECT_EQ(c.parseInsertSQL(p).value,
            "INSERT x\nSELECT `Id`,`CreatedOn`,`Status` from `Employees` where `Id` = ?");
  p.DefaultValueCols = {};
  EXPECT_EQ(c.parseInsertSQL(p).value, "INSERT x\nSELECT `Id` from `Employees` where `Id` = ?");
  p.keyColsNames = {"A", "B"};
  EXPECT_EQ(c.parseInsertSQL(p).value, "INSERT x");
}

TEST(InsertRewriting, PostgresAppendsReturning) {
  CompilerPostgres c;
  parseInsertInfo p{"Employees", {"CreatedOn"}, "INSERT x", {"Id"}, {}};
  EXPECT_EQ(c.parseInsertSQL(p).value, "INSERT x returning \"Id\",\"CreatedOn\"");
  p.keyColsNames = {"A", "B"};
  EXPECT_EQ(c.parseInsertSQL(p).value, "INSERT x returning \"A\",\"B\",\"CreatedOn\"");
  p = {"T", {}, "INSERT x", {"EmployeeId"}, {}};
  EXPECT_EQ(c.parseInsertSQL(p).value, "INSERT x returning \"EmployeeId\"");
  p.keyColsNames = {};
  EXPECT_EQ(c.parseInsertSQL(p).value, "INSERT x");  // nothing to return
}

TEST(Concurrency, EightThreadsCompileOnOneCompiler) {
  auto pg = withCatalogue<CompilerPostgres>();
  const std::vector<std::pair<std::string, std::string>> work{
      {"SELECT * FROM Employees WHERE len(code)>=?",
       "SELECT * FROM \"Employees\" WHERE LENGTH(\"Employees\".\"Code\") >= $1"},
      {"SELECT e.code FROM Employees e JOIN Departments d ON e.deptid = d.id WHERE d.name = ?",
       "SELECT \"e\".\"Code\" FROM \"Employees\" AS \"e\" join \"Departments\" AS \"d\" ON "
       "\"e\".\"DeptId\" = \"d\".\"Id\" WHERE \"d\".\"Name\" = $1"},
      {"UPDATE employees SET name = ? WHERE code = ?",
       "UPDATE \"Employees\" SET \"Name\" = $1 WHERE \"Employees\".\"Code\" = $2"},
  };
  for (const auto& [sql, want] : work) ASSERT_EQ(compile(pg, sql), want);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const auto& [sql, want] = work[(i + t) % work.size()];
        // Alternate between new input and compiled text (a cache hit).
        if (compile(pg, i % 2 ? want : sql) != want) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zelk
