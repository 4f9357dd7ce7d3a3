// Fuzzes the connection-string parsers of the three drivers and the
// connection strings built by Cfg::dns. The first byte picks the mode:
//   0  the MySQL DSN parser on the rest
//   1  the sqlserver:// URL to ODBC translation on the rest
//   2  the PostgreSQL connector's connection-string check on the rest
//   3  Cfg::dns with arbitrary settings, read back by that driver's parser:
//      user, password and database name must come back exactly as given.
#include <fuzzer/FuzzedDataProvider.h>
#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sql/driver.h"
#include "sql/mssql_dsn.h"
#include "sql/mysql_dsn.h"
#include "zelk/cfg.h"

namespace {

using namespace zelk::sql::detail;

[[noreturn]] void finding(const char* what, const std::string& detail) {
  std::fprintf(stderr, "FINDING: %s: %s\n", what, detail.c_str());
  std::abort();
}

void expectSame(const char* what, const std::string& want, const std::string& got,
                const std::string& dsn) {
  if (want != got) finding(what, "dsn " + dsn + " gave [" + got + "] for [" + want + "]");
}

// Hosts are written into the strings as given; the round trip is checked for
// plain host names only.
bool plainHost(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A NUL cannot reach any of the C client libraries.
bool noNul(std::string_view s) { return s.find('\0') == std::string_view::npos; }

std::string pgOption(PQconninfoOption* opts, std::string_view key) {
  for (PQconninfoOption* o = opts; o && o->keyword; ++o)
    if (key == o->keyword) return o->val ? o->val : "";
  return "";
}

void roundTrip(FuzzedDataProvider& in) {
  static const char* const drivers[] = {"mysql", "mssql", "postgres", "sqlite", ""};
  static const char* const hosts[] = {"127.0.0.1", "db.example", "host/instance", "::1", ""};
  zelk::Cfg cfg;
  cfg.Driver = drivers[in.ConsumeIntegralInRange<int>(0, 4)];
  cfg.Host = in.ConsumeBool() ? std::string(hosts[in.ConsumeIntegralInRange<int>(0, 4)])
                              : in.ConsumeRandomLengthString(64);
  cfg.Port = in.ConsumeBool() ? in.ConsumeIntegralInRange<long long>(0, 65535)
                              : in.ConsumeIntegral<long long>();
  cfg.SSL = in.ConsumeBool();
  cfg.User = in.ConsumeRandomLengthString(64);
  cfg.Password = in.ConsumeRandomLengthString(64);
  std::string dbname = in.ConsumeRemainingBytesAsString();

  std::string dsn;
  try {
    dsn = cfg.dns(dbname);
  } catch (const zelk::Failure&) {
    if (cfg.Driver == "mysql" || cfg.Driver == "mssql" || cfg.Driver == "postgres")
      finding("dns raised for a supported driver", cfg.Driver);
    return;
  }
  const bool checkable = plainHost(cfg.Host) && cfg.Port > 0 && cfg.Port <= 65535 &&
                         noNul(cfg.User) && noNul(cfg.Password) && noNul(dbname);

  if (cfg.Driver == "mysql") {
    auto [d, err] = ParseMysqlDsn(dsn);
    if (!checkable) return;
    if (err) finding("mysql dsn refused", dsn + ": " + err.Message());
    expectSame("mysql user", cfg.User, d.user, dsn);
    expectSame("mysql password", cfg.Password, d.password, dsn);
    expectSame("mysql dbname", dbname, d.dbname, dsn);
    expectSame("mysql host", cfg.Host, d.host, dsn);
  } else if (cfg.Driver == "mssql") {
    auto [odbc, err] = MssqlOdbcConnString(dsn);
    if (!checkable) return;
    if (err) finding("mssql url refused", dsn + ": " + err.Message());
    std::string want = ";UID=" + OdbcBraced(cfg.User) + ";PWD=" + OdbcBraced(cfg.Password) + ";";
    if (odbc.find(want) == std::string::npos) finding("mssql credentials", dsn + " -> " + odbc);
    if (!dbname.empty() && odbc.find(";DATABASE=" + OdbcBraced(dbname) + ";") == std::string::npos)
      finding("mssql database", dsn + " -> " + odbc);
  } else {
    char* errmsg = nullptr;
    PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &errmsg);
    if (!opts) {
      std::string why = errmsg ? errmsg : "";
      PQfreemem(errmsg);
      if (checkable) finding("postgres url refused", dsn + ": " + why);
      return;
    }
    if (checkable) {
      expectSame("postgres user", cfg.User, pgOption(opts, "user"), dsn);
      expectSame("postgres password", cfg.Password, pgOption(opts, "password"), dsn);
      expectSame("postgres dbname", dbname, pgOption(opts, "dbname"), dsn);
    }
    PQconninfoFree(opts);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: (void)ParseMysqlDsn(text); break;
    case 1: (void)MssqlOdbcConnString(text); break;
    case 2: (void)NewPostgresConnector(text); break;
    default: {
      FuzzedDataProvider in(data + 1, size - 1);
      roundTrip(in);
    }
  }
  return 0;
}
