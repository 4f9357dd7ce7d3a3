// Compile cost of portable statements: the benchmark program's query and a
// three-table join. "Miss" compiles a text the compiler has not seen (each
// iteration takes the next of many distinct texts, so neither the
// per-compiler memo nor the process-wide cache answers); "Repeat" compiles
// the same text again (the memo answers); "Hit" hands the compiled text in
// again.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "compiler/parser.h"
#include "zelk/compiler_mssql.h"
#include "zelk/compiler_mysql.h"
#include "zelk/compiler_postgres.h"

namespace {

constexpr const char* kBenchmarkStatement = "SELECT * FROM Employees WHERE len(code)>=?";
constexpr const char* kJoinStatement =
    "SELECT e.code, e.name, d.name, m.name FROM Employees e "
    "JOIN Departments d ON e.deptid = d.id JOIN Employees m ON m.code = e.code "
    "WHERE e.createdon >= ? AND d.name = ? AND m.deptid = d.id ORDER BY e.code";

template <class C>
C makeCompiler() {
  C c;
  for (auto [t, col] : {std::pair{"Employees", "Code"},
                        {"Employees", "Name"},
                        {"Employees", "DeptId"},
                        {"Employees", "CreatedOn"},
                        {"Departments", "Id"},
                        {"Departments", "Name"}}) {
    c.compiler.AddCatalogueRow(t, col);
  }
  return c;
}

// Every iteration compiles a text never compiled before in the process:
// `sql` with a trailing condition whose number is new each time. Building
// the text costs a few dozen instructions of the measured time.
template <class C>
void compileMiss(benchmark::State& state, const char* sql) {
  C c = makeCompiler<C>();
  static std::uint64_t next = 0;  // process-wide: a text is never seen twice
  const std::string base(sql);
  const char* glue = base.find(" WHERE ") != std::string::npos ? " AND 1 <> " : " WHERE 1 <> ";
  std::string text;
  text.reserve(base.size() + 32);
  for (auto _ : state) {
    text.assign(base).append(glue).append(std::to_string(next++));
    auto r = c.Parse(text);
    if (r.err) state.SkipWithError(r.err.Message().c_str());
    benchmark::DoNotOptimize(r.value);
  }
}

// The same text again: the per-compiler memo answers.
template <class C>
void compileRepeat(benchmark::State& state, const char* sql) {
  C c = makeCompiler<C>();
  for (auto _ : state) {
    auto r = c.Parse(sql);
    if (r.err) state.SkipWithError(r.err.Message().c_str());
    benchmark::DoNotOptimize(r.value);
  }
}

template <class C>
void compileHit(benchmark::State& state, const char* sql) {
  C c = makeCompiler<C>();
  std::string compiled = c.Parse(sql).value;
  for (auto _ : state) {
    auto r = c.Parse(compiled);
    benchmark::DoNotOptimize(r.value);
  }
}

void BM_BenchmarkStatement_Miss_Mssql(benchmark::State& s) {
  compileMiss<zelk::CompilerMssql>(s, kBenchmarkStatement);
}
void BM_BenchmarkStatement_Miss_MySql(benchmark::State& s) {
  compileMiss<zelk::CompilerMySql>(s, kBenchmarkStatement);
}
void BM_BenchmarkStatement_Miss_Postgres(benchmark::State& s) {
  compileMiss<zelk::CompilerPostgres>(s, kBenchmarkStatement);
}
void BM_BenchmarkStatement_Repeat_Postgres(benchmark::State& s) {
  compileRepeat<zelk::CompilerPostgres>(s, kBenchmarkStatement);
}
void BM_BenchmarkStatement_Hit_Mssql(benchmark::State& s) {
  compileHit<zelk::CompilerMssql>(s, kBenchmarkStatement);
}
void BM_Join3Tables10Columns_Miss_Mssql(benchmark::State& s) {
  compileMiss<zelk::CompilerMssql>(s, kJoinStatement);
}
void BM_Join3Tables10Columns_Miss_Postgres(benchmark::State& s) {
  compileMiss<zelk::CompilerPostgres>(s, kJoinStatement);
}
void BM_Join3Tables10Columns_Hit_Mssql(benchmark::State& s) {
  compileHit<zelk::CompilerMssql>(s, kJoinStatement);
}

// The parser's share of a compile.
void BM_ParseOnly(benchmark::State& state, const char* sql) {
  for (auto _ : state) {
    zelk::ast::Tree tree;
    benchmark::DoNotOptimize(zelk::sqlparse::Parse(sql, tree));
  }
}
BENCHMARK_CAPTURE(BM_ParseOnly, BenchmarkStatement, kBenchmarkStatement);
BENCHMARK_CAPTURE(BM_ParseOnly, Join3Tables10Columns, kJoinStatement);

BENCHMARK(BM_BenchmarkStatement_Miss_Mssql);
BENCHMARK(BM_BenchmarkStatement_Miss_MySql);
BENCHMARK(BM_BenchmarkStatement_Miss_Postgres);
BENCHMARK(BM_BenchmarkStatement_Repeat_Postgres);
BENCHMARK(BM_BenchmarkStatement_Hit_Mssql);
BENCHMARK(BM_Join3Tables10Columns_Miss_Mssql);
BENCHMARK(BM_Join3Tables10Columns_Miss_Postgres);
BENCHMARK(BM_Join3Tables10Columns_Hit_Mssql);

}  // namespace

BENCHMARK_MAIN();
