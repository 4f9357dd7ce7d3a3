// The MySQL connection string:
//   [user[:password]@][net[(addr)]]/[dbname][?option=value&...]
// net is "tcp" (addr host:port, IPv6 in brackets, default 127.0.0.1:3306;
// further endpoints of the same server follow after ",":
// "tcp(db1:3306,[::1]:3307)") or "unix" (addr a socket path). User,
// password, database name and option values may be percent-encoded (%XX);
// other "%" signs are kept as they are.
// Options: multiStatements, parseTime (true/false), loc (UTC or Local:
// accepted, and times are UTC instants with either; see mysql.cpp),
// charset (utf8mb4, the only one accepted: statement text is escaped for it),
// timeout (connect timeout: 30s, 500ms, 2m), target (primary, any,
// prefer-standby: which endpoint a connection settles on), tls (disable,
// require, verify-ca, verify-full), tls-ca, tls-cert, tls-key (PEM files).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zelk/cfg.h"
#include "zelk/error.h"

namespace zelk::sql::detail {

struct MysqlEndpoint {
  std::string host;
  unsigned port = 3306;
  friend bool operator==(const MysqlEndpoint&, const MysqlEndpoint&) = default;
};

// Every member has an initializer, so that designated initializers may leave
// any of them out without a warning.
struct MysqlDsn {
  std::string user{};
  std::string password{};
  std::string net = "tcp";
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string socket{};  // net "unix"
  std::string dbname{};
  bool multiStatements = false;
  bool parseTime = false;
  bool locLocal = false;  // as written; the driver reads and writes UTC either way
  std::string charset = "utf8mb4";
  unsigned timeoutSeconds = 0;  // 0: the pool's connect time limit
  // Endpoints after host:port, in the order given (net "tcp").
  std::vector<MysqlEndpoint> moreHosts{};
  TargetRole target = TargetRole::Primary;
  TlsMode tls = TlsMode::Off;
  std::string tlsCa{}, tlsCert{}, tlsKey{};
};

Result<MysqlDsn> ParseMysqlDsn(std::string_view dsn);

// Decodes valid %XX escapes and keeps everything else.
std::string PercentDecodeLenient(std::string_view text);

}  // namespace zelk::sql::detail
