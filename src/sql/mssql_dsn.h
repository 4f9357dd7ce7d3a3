// Translation of a sqlserver:// URL into what the FreeTDS ODBC driver is given
// to log in:
//
//   sqlserver://user:password@host[:port][/instance][?database=db&encrypt=...&app name=...]
//   -> DRIVER={FreeTDS};SERVER={host[\instance]};PORT=port;UID={user};PWD={password};
//      TDS_Version=7.4;ClientCharset=UTF-8;[Encryption=...;][APP={...};]
//      and the database apart, for the connection's current-catalog attribute.
//
// The instance may also come before the port ("host/instance:1433", which is
// how a host written as "host/instance" ends up when a port is appended).
// User, password and query values are percent-decoded. Options: database,
// encrypt (true/strict/false/disable), app name; others are ignored.
//
// The database never enters the string: no database name can add or replace
// an attribute. The other values can, unless written so that both readers of
// the string see the same text. unixODBC (which picks the driver from it)
// ends a braced value at the first "}" not followed by another "}" and reads
// "}}" as "}"; FreeTDS 1.3 ends it at the first "}" followed by ";" and keeps
// "}}" as two characters; both end an unbraced value at the first ";". So a
// value without "}" is written in braces, a value with "}" but without ";" (and
// not starting with "{") is written bare, and any other value, or one with a
// NUL byte, that is not UTF-8 or that holds characters beyond ISO-8859-1
// (the driver reads the string in that set), is refused with an error naming
// the setting.
#pragma once

#include <string>
#include <string_view>

#include "zelk/error.h"

namespace zelk::sql::detail {

struct MssqlLogin {
  // UTF-8; every attribute, the last one included, ends with ";".
  std::string connString;
  // Empty: the login's default database.
  std::string database;
};

Result<MssqlLogin> MssqlOdbcLogin(std::string_view url, std::string_view driver = "{FreeTDS}");

// `value` written as an ODBC attribute value that unixODBC and FreeTDS read
// back unchanged, or an error naming `setting`.
Result<std::string> OdbcAttributeValue(std::string_view setting, std::string_view value);

// The longest connection string SQLDriverConnect takes (its length is a
// signed 16-bit count).
inline constexpr std::size_t kMaxOdbcConnString = 32767;

}  // namespace zelk::sql::detail
