// sqlserver:// URL -> ODBC connection string (see mssql_dsn.h).
#include "sql/mssql_dsn.h"

#include <charconv>

#include "sql/mysql_dsn.h"

namespace zelk::sql::detail {

std::string OdbcBraced(std::string_view value) {
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  out += '}';
  return out;
}

namespace {

Error urlError(std::string_view why) { return Error("mssql: invalid connection URL: " + std::string(why)); }

bool validPort(std::string_view p) {
  unsigned v = 0;
  auto r = std::from_chars(p.data(), p.data() + p.size(), v);
  return !p.empty() && r.ec == std::errc() && r.ptr == p.data() + p.size() && v > 0 && v <= 65535;
}

}  // namespace

Result<std::string> MssqlOdbcConnString(std::string_view url, std::string_view driver) {
  constexpr std::string_view scheme = "sqlserver://";
  if (!url.starts_with(scheme)) return {{}, urlError("it must start with sqlserver://")};
  std::string_view rest = url.substr(scheme.size());

  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string user, password;
  // The password may hold "@" when written unencoded: the host follows the last one.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = rest.substr(0, at);
    rest = rest.substr(at + 1);
    auto colon = cred.find(':');
    user = PercentDecodeLenient(cred.substr(0, colon));
    if (colon != std::string_view::npos) password = PercentDecodeLenient(cred.substr(colon + 1));
  }

  std::string_view hostport = rest, instance;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    hostport = rest.substr(0, slash);
    instance = rest.substr(slash + 1);
  }
  std::string_view host = hostport, port;
  if (auto colon = hostport.rfind(':'); colon != std::string_view::npos && hostport.find(']') == std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  } else if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    host = hostport.substr(1, close - 1);
    if (close + 1 < hostport.size() && hostport[close + 1] == ':') port = hostport.substr(close + 2);
  }
  // "host/instance:port"
  if (port.empty()) {
    if (auto colon = instance.rfind(':'); colon != std::string_view::npos) {
      port = instance.substr(colon + 1);
      instance = instance.substr(0, colon);
    }
  }
  if (host.empty()) return {{}, urlError("no host")};
  if (!port.empty() && !validPort(port)) return {{}, urlError("bad port " + std::string(port))};

  std::string server(host);
  if (!instance.empty()) server += "\\" + PercentDecodeLenient(instance);

  std::string out = "DRIVER=" + std::string(driver) + ";SERVER=" + OdbcBraced(server);
  if (!port.empty()) out += ";PORT=" + std::string(port);
  out += ";UID=" + OdbcBraced(user) + ";PWD=" + OdbcBraced(password);

  std::string database, encryption, app;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    std::string key = PercentDecodeLenient(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : PercentDecodeLenient(pair.substr(eq + 1));
    for (auto& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (key == "database") {
      database = value;
    } else if (key == "encrypt") {
      if (value == "true" || value == "mandatory" || value == "yes") {
        encryption = "require";
      } else if (value == "strict") {
        encryption = "strict";
      } else if (value == "false" || value == "optional" || value == "no") {
        encryption = "request";
      } else if (value == "disable") {
        encryption = "off";
      } else {
        return {{}, urlError("bad encrypt value " + value)};
      }
    } else if (key == "app name" || key == "app+name") {
      app = value;
    }
  }
  if (!database.empty()) out += ";DATABASE=" + OdbcBraced(database);
  out += ";TDS_Version=7.4;ClientCharset=UTF-8";
  if (!encryption.empty()) out += ";Encryption=" + encryption;
  if (!app.empty()) out += ";APP=" + OdbcBraced(app);
  return {out, {}};
}

}  // namespace zelk::sql::detail
