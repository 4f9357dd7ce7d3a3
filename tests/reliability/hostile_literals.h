// Values that end, escape or confuse a quoted string literal under one
// session setting or another (backslash escapes on or off, a multi-byte
// character set), and the portable spellings of a value as a literal.
#pragma once

#include <string>
#include <vector>

namespace reltest {

inline const std::vector<std::string>& EscapeSensitiveValues() {
  static const std::vector<std::string> values = {
      "'",
      "''",
      "\\",
      "\\\\",
      "\\'",
      "\\\\'",
      "'\\",
      "\\' OR 1=1 -- ",
      "x' OR '1'='1",
      "a'; DROP TABLE Ticket; --",
      "\\n is not a line break",
      "\\0 \\Z \\% \\_",
      "line\nbreak\r\n\ttab",
      "\"\\\"",
      "caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \xe5\xbc\x80",  // CJK: lead bytes of gbk pairs
      "",
  };
  return values;
}

// The portable spellings of `value` as a literal: single quotes with the
// quote doubled, single quotes with backslash escapes, double quotes.
inline std::vector<std::string> PortableLiterals(const std::string& value) {
  std::string doubled = "'", escaped = "'", dq = "\"";
  for (char c : value) {
    switch (c) {
      case '\'':
        doubled += "''";
        escaped += "\\'";
        dq += c;
        break;
      case '\\':
        doubled += "\\\\";
        escaped += "\\\\";
        dq += "\\\\";
        break;
      case '"':
        doubled += c;
        escaped += c;
        dq += "\"\"";
        break;
      case '\0':
        doubled += "\\0";
        escaped += "\\0";
        dq += "\\0";
        break;
      default:
        doubled += c;
        escaped += c;
        dq += c;
    }
  }
  return {doubled + "'", escaped + "'", dq + "\""};
}

}  // namespace reltest
