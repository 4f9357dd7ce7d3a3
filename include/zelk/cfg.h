// Connection settings of one database server and the connection strings
// built from them.
//
//   zelk::Cfg cfg{.Driver = "postgres", .Host = "127.0.0.1", .Port = 5432,
//                 .User = "app", .Password = "secret"};
//   cfg.dns("")        -> "postgres://app:secret@127.0.0.1:5432?sslmode=disable"
//   cfg.dns("tenant1") -> "postgres://app:secret@127.0.0.1:5432/tenant1?sslmode=disable"
//
// Forms (U user, P password, H host, N port, D database):
//   mssql     sqlserver://U:P@H[:N][?database=D]     port written only when N > 0;
//             H may be "host/instance"
//   mysql     U:P@tcp(H:N)/[D]?multiStatements=true&parseTime=true&loc=Local
//   postgres  postgres://U:P@H:N[/D][?sslmode=disable]   sslmode=disable when !SSL
//
// User names, passwords and database names are escaped so that any value
// reaches the server as written: percent-encoding (RFC 3986) in the two URL
// forms; in the MySQL form the user and password are percent-encoded
// (the access layer's DSN parser decodes them) and the database name too.
// Ordinary values (letters, digits, "-", ".", "_", "~") are written unchanged,
// so they give exactly the texts above. The host is written as given: it may
// carry an instance name ("host/instance") for SQL Server.
#pragma once

#include <string>
#include <string_view>

namespace zelk {

struct Cfg {
  std::string Driver;  // "mssql", "mysql" or "postgres", compared exactly
  std::string Host;
  long long Port = 0;
  std::string User;
  std::string Password;
  bool SSL = false;  // read by the PostgreSQL form only

  // The connection string for `Driver`, naming database `dbname` (empty: the
  // server as a whole). Raises Failure("unsupported driver <Driver>") for any
  // other driver name.
  std::string dns(std::string_view dbname) const;
  std::string makeDnsMssql(std::string_view dbname) const;
  std::string makeDnsMySql(std::string_view dbname) const;
  std::string makeDnsPostgres(std::string_view dbname) const;
};

// Percent-encodes every byte outside the RFC 3986 unreserved set
// (A-Z a-z 0-9 - . _ ~) as %XX with upper-case hex digits.
std::string PercentEncode(std::string_view text);

}  // namespace zelk
