// Shared by the compiler tests: dialect compilers over a fixed catalogue and
// a one-line rendering of a compile (text, "ERROR: ...", or "RAISE: ...").
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/compiler_mssql.h"
#include "zelk/compiler_mysql.h"
#include "zelk/compiler_postgres.h"

namespace zelk::testing {

// The catalogue the examples are written against.
inline const std::vector<std::pair<std::string, std::string>>& exampleCatalogue() {
  static const std::vector<std::pair<std::string, std::string>> rows{
      {"Employees", "Code"},      {"Employees", "Name"}, {"Employees", "DeptId"},
      {"Employees", "CreatedOn"}, {"Departments", "Id"}, {"Departments", "Name"},
  };
  return rows;
}

template <class C>
C withCatalogue(const std::vector<std::pair<std::string, std::string>>& rows = exampleCatalogue()) {
  C c;
  for (const auto& [table, column] : rows) c.compiler.AddCatalogueRow(table, column);
  return c;
}

// The compiled text, or "ERROR: " / "RAISE: " and the message.
inline std::string compile(const ICompiler& c, std::string_view sql) {
  try {
    auto [text, err] = c.Parse(sql);
    if (err) return "ERROR: " + err.Message();
    return text;
  } catch (const Failure& f) {
    return std::string("RAISE: ") + f.what();
  }
}

inline std::string compile(const Compiler& c, std::string_view sql) {
  try {
    auto [text, err] = c.Parse(sql);
    if (err) return "ERROR: " + err.Message();
    return text;
  } catch (const Failure& f) {
    return std::string("RAISE: ") + f.what();
  }
}

}  // namespace zelk::testing
