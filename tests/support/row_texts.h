// What a result holds, as text that a test compares with what it expects.
#pragma once

#include <string>
#include <vector>

#include "zelk/sql/sql.h"

namespace zelk::testenv {

// The first column of every row of `rows`, read as text. A scan error ends
// the list with "scan error: ..." in place of the rows, and a cursor error
// adds "error: ..." after them, so that a comparison shows either.
inline std::vector<std::string> FirstColumnTexts(sql::Cursor& rows) {
  std::vector<std::string> out;
  while (rows.Next()) {
    std::string v;
    if (auto e = rows.Scan(&v)) return {"scan error: " + e.Message()};
    out.push_back(v);
  }
  if (auto e = rows.Err()) out.push_back("error: " + e.Message());
  return out;
}

}  // namespace zelk::testenv
