// The MySQL connection string:
//   [user[:password]@][net[(addr)]]/[dbname][?option=value&...]
// net is "tcp" (addr host:port, IPv6 in brackets, default 127.0.0.1:3306)
// or "unix" (addr a socket path). User, password and database name may be
// percent-encoded (%XX); other "%" signs are kept as they are.
// Options: multiStatements, parseTime (true/false), loc (UTC or Local),
// charset (utf8mb4, the only one accepted: statement text is escaped for it),
// timeout (connect timeout: 30s, 500ms, 2m).
#pragma once

#include <string>
#include <string_view>

#include "zelk/error.h"

namespace zelk::sql::detail {

struct MysqlDsn {
  std::string user;
  std::string password;
  std::string net = "tcp";
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string socket;  // net "unix"
  std::string dbname;
  bool multiStatements = false;
  bool parseTime = false;
  bool locLocal = false;
  std::string charset = "utf8mb4";
  unsigned timeoutSeconds = 0;  // 0: the pool's connect time limit
};

Result<MysqlDsn> ParseMysqlDsn(std::string_view dsn);

// Decodes valid %XX escapes and keeps everything else.
std::string PercentDecodeLenient(std::string_view text);

}  // namespace zelk::sql::detail
