// Connection strings from connection settings.
#include "zelk/cfg.h"

#include "sql/servers.h"
#include "zelk/error.h"

namespace zelk {

std::string PercentEncode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string Cfg::dns(std::string_view dbname) const {
  const sql::detail::ServerDriver* server = sql::detail::findServerDriver(Driver);
  if (!server) throw Failure(Format("unsupported driver %s", {Driver}));
  return (this->*server->connectionString)(dbname);
}

// user:password@host, the part the two URL forms share.
static std::string urlAuthority(const Cfg& c) {
  return PercentEncode(c.User) + ":" + PercentEncode(c.Password) + "@" + c.Host;
}

std::string Cfg::makeDnsMssql(std::string_view dbname) const {
  std::string s = "sqlserver://" + urlAuthority(*this);
  if (Port > 0) s += ":" + std::to_string(Port);
  if (!dbname.empty()) s += "?database=" + PercentEncode(dbname);
  return s;
}

std::string Cfg::makeDnsMySql(std::string_view dbname) const {
  return PercentEncode(User) + ":" + PercentEncode(Password) + "@tcp(" + Host + ":" +
         std::to_string(Port) + ")/" + PercentEncode(dbname) +
         "?multiStatements=true&parseTime=true&loc=Local";
}

std::string Cfg::makeDnsPostgres(std::string_view dbname) const {
  std::string s = "postgres://" + urlAuthority(*this) + ":" + std::to_string(Port);
  if (!dbname.empty()) s += "/" + PercentEncode(dbname);
  if (!SSL) s += "?sslmode=disable";
  return s;
}

}  // namespace zelk
