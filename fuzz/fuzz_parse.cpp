// Fuzzes the statement compiler of all three dialects over a small fixed
// catalogue. The first byte picks the dialect, the rest is the statement.
// scripts/fuzz.sh lets inputs grow past a megabyte: a left-nested chain
// (a = 1 = 1 ..., a JOIN b ...) must reach hundreds of thousands of terms
// before an unbounded recursion would overflow the stack.
// Statement text never raises: unsupported statements come back as errors,
// so any exception, a crash or a sanitizer report is a finding. Half the
// inputs go to tenant compilers, which also refuse tables the catalogue
// lacks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zelk/compiler_mssql.h"
#include "zelk/compiler_mysql.h"
#include "zelk/compiler_postgres.h"
#include "zelk/error.h"

namespace {

template <class C>
C withCatalogue() {
  C c;
  const std::pair<const char*, const char*> rows[] = {
      {"Employees", "Code"},      {"Employees", "Name"}, {"Employees", "DeptId"},
      {"Employees", "CreatedOn"}, {"Departments", "Id"}, {"Departments", "Name"},
      {"Users", "UserId"},        {"Users", "Email"},    {"Order Lines", "Qty"},
  };
  for (const auto& [table, column] : rows) c.compiler.AddCatalogueRow(table, column);
  return c;
}

template <class C>
C tenantCompiler() {
  C c = withCatalogue<C>();
  c.compiler.OwnTablesOnly = true;
  return c;
}

const zelk::ICompiler& dialect(std::uint8_t selector) {
  static const zelk::CompilerPostgres postgres = withCatalogue<zelk::CompilerPostgres>();
  static const zelk::CompilerMySql mysql = withCatalogue<zelk::CompilerMySql>();
  static const zelk::CompilerMssql mssql = withCatalogue<zelk::CompilerMssql>();
  static const zelk::CompilerPostgres tenantPostgres = tenantCompiler<zelk::CompilerPostgres>();
  static const zelk::CompilerMySql tenantMysql = tenantCompiler<zelk::CompilerMySql>();
  static const zelk::CompilerMssql tenantMssql = tenantCompiler<zelk::CompilerMssql>();
  switch (selector % 6) {
    case 0:
      return postgres;
    case 1:
      return mysql;
    case 2:
      return mssql;
    case 3:
      return tenantPostgres;
    case 4:
      return tenantMysql;
    default:
      return tenantMssql;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const zelk::ICompiler& compiler = dialect(data[0]);
  std::string_view sql(reinterpret_cast<const char*>(data + 1), size - 1);
  auto [text, err] = compiler.Parse(sql);
  (void)text;
  (void)err;
  return 0;
}
