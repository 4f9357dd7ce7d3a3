// The tests' own statements, which go to a pool as written: names in the
// server's quotes and placeholders in the server's form.
#pragma once

#include <string>

namespace zelk::testenv {

// `name` in the quotes of `driver`'s server ("mysql": backquotes, otherwise
// double quotes), a quote inside it doubled.
inline std::string QuoteName(const std::string& driver, const std::string& name) {
  const char q = driver == "mysql" ? '`' : '"';
  std::string out(1, q);
  for (char c : name) {
    out += c;
    if (c == q) out += c;
  }
  out += q;
  return out;
}

// `sql` with its "?" placeholders numbered $1, $2, ... (the PostgreSQL form).
inline std::string NumberedPlaceholders(const std::string& sql) {
  std::string out;
  int n = 0;
  for (char c : sql) {
    if (c == '?') {
      out += "$" + std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace zelk::testenv
