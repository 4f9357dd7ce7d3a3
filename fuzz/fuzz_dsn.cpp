// Fuzzes the connection-string parsers of the three drivers and the
// connection strings built by Cfg::dns. The first byte picks the mode:
//   0  the MySQL DSN parser on the rest
//   1  the sqlserver:// URL to ODBC translation on the rest
//   2  the PostgreSQL connector's connection-string check on the rest
//   3  Cfg::dns with arbitrary settings, read back by that driver's parser:
//      user, password and database name must come back exactly as given.
#include <fuzzer/FuzzedDataProvider.h>
#include <libpq-fe.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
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
bool noNul(std::string_view s) {
  return s.find('\0') == std::string_view::npos;
}

std::string pgOption(PQconninfoOption* opts, std::string_view key) {
  for (PQconninfoOption* o = opts; o && o->keyword; ++o)
    if (key == o->keyword) return o->val ? o->val : "";
  return "";
}

// How FreeTDS 1.3 reads a connection string: a braced value ends at the first
// "}" followed by ";" (or at the end), a bare one at the first ";"; a later
// attribute replaces an earlier one.
std::map<std::string, std::string> readAsFreeTds(std::string_view s) {
  std::map<std::string, std::string> out;
  std::size_t p = 0;
  while (p < s.size()) {
    while (p < s.size() && s[p] == ';') ++p;
    auto eq = s.find('=', p);
    if (eq == std::string_view::npos) break;
    std::string key(s.substr(p, eq - p));
    p = eq + 1;
    std::size_t end;
    std::string value;
    if (p < s.size() && s[p] == '{') {
      end = s.find("};", p + 1);
      if (end == std::string_view::npos) end = s.size();
      value = std::string(s.substr(p + 1, end - p - 1));
      p = end == s.size() ? end : end + 2;
    } else {
      end = s.find(';', p);
      if (end == std::string_view::npos) end = s.size();
      value = std::string(s.substr(p, end - p));
      p = end + 1;
    }
    for (auto& c : key) c = char(std::toupper(static_cast<unsigned char>(c)));
    out[key] = value;
  }
  return out;
}

// How unixODBC reads it: a braced value ends at the first "}" not followed by
// another "}", and "}}" stands for "}".
std::map<std::string, std::string> readAsUnixOdbc(std::string_view s) {
  std::map<std::string, std::string> out;
  std::size_t p = 0;
  while (p < s.size()) {
    while (p < s.size() && (s[p] == ';' || std::isspace(static_cast<unsigned char>(s[p])))) ++p;
    auto eq = s.find('=', p);
    if (eq == std::string_view::npos) break;
    std::string key(s.substr(p, eq - p));
    p = eq + 1;
    std::string value;
    if (p < s.size() && s[p] == '{') {
      ++p;
      while (p < s.size() && (s[p] != '}' || (p + 1 < s.size() && s[p + 1] == '}'))) {
        value += s[p];
        p += s[p] == '}' ? 2 : 1;
      }
      if (p < s.size()) ++p;
    } else {
      while (p < s.size() && s[p] != ';') value += s[p++];
    }
    for (auto& c : key) c = char(std::toupper(static_cast<unsigned char>(c)));
    out[key] = value;
  }
  return out;
}

// Both readers see exactly the attributes written, with the values given.
void checkOdbcAttributes(const std::string& odbc, const std::string& dsn, const std::string& user,
                         const std::string& password) {
  for (const auto& attrs : {readAsFreeTds(odbc), readAsUnixOdbc(odbc)}) {
    for (const auto& [key, value] : attrs) {
      static const char* const known[] = {"DRIVER", "SERVER",      "PORT",         "UID",
                                          "PWD",    "TDS_VERSION", "CLIENTCHARSET"};
      bool ok = false;
      for (const char* k : known) ok = ok || key == k;
      if (!ok) finding("mssql attribute injected", key + " in " + odbc + " from " + dsn);
    }
    auto at = [&](const char* k) {
      return attrs.count(k) ? attrs.at(k) : std::string("<missing>");
    };
    expectSame("mssql user", user, at("UID"), dsn);
    expectSame("mssql password", password, at("PWD"), dsn);
    expectSame("mssql tds version", "7.4", at("TDS_VERSION"), dsn);
  }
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
    auto [login, err] = MssqlOdbcLogin(dsn);
    if (!checkable) return;
    auto user = OdbcAttributeValue("user name", cfg.User);
    auto password = OdbcAttributeValue("password", cfg.Password);
    if (user.err || password.err) {
      if (!err) finding("mssql accepted a value it cannot carry", dsn + " -> " + login.connString);
      return;
    }
    if (err) {
      if (err.Message().find("not valid UTF-8") != std::string::npos) return;
      finding("mssql url refused", dsn + ": " + err.Message());
    }
    checkOdbcAttributes(login.connString, dsn, cfg.User, cfg.Password);
    expectSame("mssql database", dbname, login.database, dsn);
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
    case 0:
      (void)ParseMysqlDsn(text);
      break;
    case 1:
      (void)MssqlOdbcLogin(text);
      break;
    case 2:
      (void)NewPostgresConnector(text);
      break;
    default: {
      FuzzedDataProvider in(data + 1, size - 1);
      roundTrip(in);
    }
  }
  return 0;
}
