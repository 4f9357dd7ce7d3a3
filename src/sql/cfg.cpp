// Connection strings from connection settings.
#include "zelk/cfg.h"

#include "sql/endpoints.h"
#include "sql/servers.h"
#include "zelk/error.h"

namespace zelk {

using sql::detail::ConfiguredEndpoints;
using sql::detail::Endpoint;
using sql::detail::HostKind;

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

TlsMode Cfg::EffectiveTls() const {
  return TLS.Mode == TlsMode::Off && SSL ? TlsMode::Require : TLS.Mode;
}

namespace {

// SQL Server's Host may name an instance after the host: "host/instance".
struct MssqlHost {
  std::string_view host, instance;
};

MssqlHost splitInstance(std::string_view host) {
  auto slash = host.find('/');
  if (slash == std::string_view::npos) return {host, {}};
  return {host.substr(0, slash), host.substr(slash + 1)};
}

Error hostError(std::string_view setting, std::string_view value, std::string_view why) {
  return Error(std::string(setting) + " \"" + std::string(value) + "\" " + std::string(why));
}

constexpr std::string_view kNotAHost =
    "is not a host name, an IPv4 address or an IPv6 address (write an IPv6 address with a port "
    "as \"[address]:port\")";

// user:password@, the part the two URL forms share.
std::string userInfo(const Cfg& c) {
  return PercentEncode(c.User) + ":" + PercentEncode(c.Password) + "@";
}

// Host:Port and Hosts as "h1:p1,h2:p2".
std::string endpointList(const Cfg& c) {
  std::string out;
  for (const Endpoint& e : ConfiguredEndpoints(c)) {
    if (!out.empty()) out += ',';
    out += sql::detail::WriteEndpoint(e);
  }
  return out;
}

const char* tlsModeName(TlsMode mode) {
  switch (mode) {
    case TlsMode::Off:
      return "disable";
    case TlsMode::Require:
      return "require";
    case TlsMode::VerifyCA:
      return "verify-ca";
    case TlsMode::VerifyFull:
      return "verify-full";
  }
  return "disable";
}

const char* targetName(TargetRole target, bool postgres) {
  switch (target) {
    case TargetRole::Primary:
      return postgres ? "read-write" : "primary";
    case TargetRole::Any:
      return "any";
    case TargetRole::PreferStandby:
      return "prefer-standby";
  }
  return "any";
}

void addOption(std::string& s, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  s += s.find('?') == std::string::npos ? '?' : '&';
  s.append(key).append("=").append(PercentEncode(value));
}

void addTlsFiles(std::string& s, const TlsConfig& tls, std::string_view ca, std::string_view cert,
                 std::string_view key) {
  addOption(s, ca, tls.CaFile);
  addOption(s, cert, tls.CertFile);
  addOption(s, key, tls.KeyFile);
}

// `dbname`, or for server-level work (no database named) the maintenance
// database: PostgreSQL always connects to one, and "postgres" is there on
// every server, whatever the login is called (libpq's own default is a
// database named like the login).
std::string_view serverLevelDatabase(const Cfg& c, std::string_view dbname) {
  if (!dbname.empty()) return dbname;
  if (!c.MaintenanceDb.empty()) return c.MaintenanceDb;
  return c.Driver == "postgres" ? "postgres" : "";
}

}  // namespace

std::string Cfg::SharedDatabaseName() const {
  return SharedDatabase.empty() ? std::string("zelk_tenants") : SharedDatabase;
}

Error Cfg::Validate() const {
  const bool mssql = Driver == "mssql", postgres = Driver == "postgres";
  std::string_view host = mssql ? splitInstance(Host).host : std::string_view(Host);
  HostKind kind = sql::detail::ClassifyHost(host);
  if (kind == HostKind::Invalid) return hostError("Cfg.Host", Host, kNotAHost);
  if (kind == HostKind::SocketDir && !postgres) {
    return hostError("Cfg.Host", Host, "is a path: only PostgreSQL connects through a socket");
  }
  if (mssql && (TLS.Mode == TlsMode::VerifyCA || TLS.Mode == TlsMode::VerifyFull)) {
    return Error(
        "Cfg.TLS.Mode: SQL Server connections (FreeTDS ODBC) cannot check the server's "
        "certificate against a CA file given in the settings: use TlsMode::Require, and "
        "\"ca file\" in freetds.conf for the check");
  }
  if (Placement == zelk::Placement::Schema && !postgres) {
    return Error(
        "Cfg.Placement: tenants as schemas of one shared database need PostgreSQL (driver "
        "\"postgres\"); on " +
        (Driver.empty() ? std::string("this driver") : "\"" + Driver + "\"") +
        " each tenant is a database of its own (Placement::Database)");
  }
  if (mssql && !Hosts.empty()) {
    return Error("Cfg.Hosts: SQL Server is reached at Cfg.Host only (no further endpoints)");
  }
  std::vector<Endpoint> all = ConfiguredEndpoints(*this);
  for (std::size_t i = 1; i < all.size(); ++i) {
    const std::string setting = "Cfg.Hosts[" + std::to_string(i - 1) + "]";
    if (all[i].kind == HostKind::Invalid) {
      return hostError(setting, Hosts[i - 1],
                       "is not \"host:port\", \"[IPv6 address]:port\" or a host alone");
    }
    if (all[i].kind == HostKind::SocketDir && !postgres) {
      return hostError(setting, Hosts[i - 1],
                       "is a path: only PostgreSQL connects through a socket");
    }
  }
  return {};
}

std::string Cfg::makeDnsMssql(std::string_view dbname) const {
  MssqlHost parts = splitInstance(Host);
  Endpoint e;
  e.kind = sql::detail::ClassifyHost(parts.host, &e.host);
  std::string s = "sqlserver://" + userInfo(*this);
  if (e.kind == HostKind::IPv6) {
    s += "[" + e.host + "]";
  } else if (e.kind == HostKind::Name) {
    s += e.host;
  } else {
    s += PercentEncode(parts.host);
  }
  if (Port > 0) s += ":" + std::to_string(Port);
  if (!parts.instance.empty() || Host.find('/') != std::string::npos)
    s += "/" + PercentEncode(parts.instance);
  addOption(s, "database", serverLevelDatabase(*this, dbname));
  // Validate refuses the modes that check the certificate: the ODBC driver
  // takes no CA file in its connection string.
  if (EffectiveTls() != TlsMode::Off) addOption(s, "encrypt", "true");
  return s;
}

std::string Cfg::makeDnsMySql(std::string_view dbname) const {
  std::string s = PercentEncode(User) + ":" + PercentEncode(Password) + "@tcp(" +
                  endpointList(*this) + ")/" + PercentEncode(serverLevelDatabase(*this, dbname)) +
                  "?multiStatements=true&parseTime=true&loc=Local";
  if (Target != TargetRole::Primary) addOption(s, "target", targetName(Target, false));
  const TlsMode tls = EffectiveTls();
  if (tls != TlsMode::Off) {
    addOption(s, "tls", tlsModeName(tls));
    addTlsFiles(s, TLS, "tls-ca", "tls-cert", "tls-key");
  }
  return s;
}

std::string Cfg::makeDnsPostgres(std::string_view dbname) const {
  std::string s = "postgres://" + userInfo(*this) + endpointList(*this);
  s += "/" + PercentEncode(serverLevelDatabase(*this, dbname));
  addOption(s, "sslmode", tlsModeName(EffectiveTls()));
  addTlsFiles(s, TLS, "sslrootcert", "sslcert", "sslkey");
  if (!Hosts.empty() || Target != TargetRole::Primary)
    addOption(s, "target_session_attrs", targetName(Target, true));
  if (TransactionPooler) addOption(s, "zelk_transaction_pooler", "1");
  return s;
}

}  // namespace zelk
