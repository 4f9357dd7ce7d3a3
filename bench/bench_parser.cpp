// Parsing cost of the statements the compiler sees most: the entity query of
// the benchmark program and a three-table join with aliases. The whole compile
// (parse + print) should stay under 2 microseconds, so parsing must be a small
// part of that.
#include <benchmark/benchmark.h>

#include "compiler/ast.h"
#include "compiler/parser.h"

namespace {

constexpr const char* kEntityQuery = "SELECT * FROM Employees WHERE len(code)>=?";

constexpr const char* kThreeTableJoin =
    "SELECT e.code, e.name, d.name AS dept, w.day FROM Employees e "
    "JOIN Departments d ON e.deptid = d.id "
    "LEFT JOIN WorkingDays w ON w.employeeid = e.id "
    "WHERE e.code = ? AND d.name LIKE ? AND w.day >= ? ORDER BY e.name";

void Parse(benchmark::State& state, const char* sql) {
  zelk::ast::Tree tree;  // reused, as a compiler would keep one per call frame
  for (auto _ : state) {
    zelk::Error err = zelk::sqlparse::Parse(sql, tree);
    benchmark::DoNotOptimize(tree.root);
    if (err) state.SkipWithError(err.Message().c_str());
  }
}

void ParseFreshTree(benchmark::State& state, const char* sql) {
  for (auto _ : state) {
    zelk::ast::Tree tree;
    zelk::Error err = zelk::sqlparse::Parse(sql, tree);
    benchmark::DoNotOptimize(tree.root);
    if (err) state.SkipWithError(err.Message().c_str());
  }
}

BENCHMARK_CAPTURE(Parse, entity_query, kEntityQuery);
BENCHMARK_CAPTURE(Parse, three_table_join, kThreeTableJoin);
BENCHMARK_CAPTURE(ParseFreshTree, entity_query, kEntityQuery);
BENCHMARK_CAPTURE(ParseFreshTree, three_table_join, kThreeTableJoin);

}  // namespace

BENCHMARK_MAIN();
