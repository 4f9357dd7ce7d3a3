// Translation of a sqlserver:// URL into an ODBC connection string for the
// FreeTDS driver:
//
//   sqlserver://user:password@host[:port][/instance][?database=db&encrypt=...&app name=...]
//   -> DRIVER={FreeTDS};SERVER=host[\instance];PORT=port;UID={user};PWD={password};
//      DATABASE={db};TDS_Version=7.4;ClientCharset=UTF-8[;Encryption=...][;APP={...}]
//
// The instance may also come before the port ("host/instance:1433", which is
// how a host written as "host/instance" ends up when a port is appended).
// User, password and query values are percent-decoded. Values are wrapped in
// braces with "}" doubled, so ";", "=", "{" and "}" in them are safe.
// Options: database, encrypt (true/strict/false/disable), app name;
// others are ignored.
#pragma once

#include <string>
#include <string_view>

#include "zelk/error.h"

namespace zelk::sql::detail {

Result<std::string> MssqlOdbcConnString(std::string_view url, std::string_view driver = "{FreeTDS}");

// An ODBC attribute value in braces with "}" doubled.
std::string OdbcBraced(std::string_view value);

}  // namespace zelk::sql::detail
