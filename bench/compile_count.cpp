// zelk-compile-count: the library's own cost of compiling statements, for
// callgrind (scripts/compile-instructions.sh), without the zelk-sql tool's
// reading, splitting and printing around it.
//
//   zelk-compile-count --dialect postgres|mysql|mssql --catalog FILE <statements.sql
//
// Reads every line of standard input first, then hands each to the dialect's
// compiler in compileStatements, the one function the script counts
// (callgrind --toggle-collect), so that reading the input and loading the
// catalogue stay out of the figure. A compiled text is dropped as soon as
// it is made, as a caller that sends it would. Exits 1 when a statement
// does not compile.
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/compiler_mssql.h"
#include "zelk/compiler_mysql.h"
#include "zelk/compiler_postgres.h"

namespace {

std::unique_ptr<zelk::ICompiler> makeCompiler(std::string_view dialect, zelk::Compiler*& record) {
  if (dialect == "postgres") {
    auto c = std::make_unique<zelk::CompilerPostgres>();
    record = &c->compiler;
    return c;
  }
  if (dialect == "mysql") {
    auto c = std::make_unique<zelk::CompilerMySql>();
    record = &c->compiler;
    return c;
  }
  if (dialect == "mssql") {
    auto c = std::make_unique<zelk::CompilerMssql>();
    record = &c->compiler;
    return c;
  }
  return nullptr;
}

// table,column rows, one per line (plain names: no quoting).
bool loadCatalog(const std::string& path, zelk::Compiler& compiler) {
  std::ifstream in(path);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    const std::size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    compiler.AddCatalogueRow(std::string_view(line).substr(0, comma),
                             std::string_view(line).substr(comma + 1));
  }
  return true;
}

// The measured part: every statement compiled once, in order. Returns how
// many failed; the first failure's message goes to `firstError`.
[[gnu::noinline]] std::size_t compileStatements(const zelk::ICompiler& compiler,
                                                const std::vector<std::string>& statements,
                                                std::string& firstError) {
  std::size_t failed = 0;
  for (const std::string& statement : statements) {
    auto r = compiler.Parse(statement);
    if (r.err && failed++ == 0) firstError = r.err.Message();
  }
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dialect, catalog;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--dialect") {
      dialect = argv[i + 1];
    } else if (a == "--catalog") {
      catalog = argv[i + 1];
    } else {
      std::cerr << "usage: zelk-compile-count --dialect D [--catalog FILE] <statements\n";
      return 2;
    }
  }
  zelk::Compiler* record = nullptr;
  auto compiler = makeCompiler(dialect, record);
  if (!compiler) {
    std::cerr << "zelk-compile-count: --dialect must be postgres, mysql or mssql\n";
    return 2;
  }
  if (!catalog.empty()) {
    if (!loadCatalog(catalog, *record)) {
      std::cerr << "zelk-compile-count: cannot read " << catalog << "\n";
      return 1;
    }
    record->OwnTablesOnly = true;
  }
  std::vector<std::string> statements;
  for (std::string line; std::getline(std::cin, line);) statements.push_back(std::move(line));
  std::string firstError;
  if (compileStatements(*compiler, statements, firstError) != 0) {
    std::cerr << "zelk-compile-count: a statement did not compile: " << firstError << "\n";
    return 1;
  }
  return 0;
}
