// Connection settings of one database server and the connection strings
// built from them.
//
//   zelk::Cfg cfg{.Driver = "postgres", .Host = "127.0.0.1", .Port = 5432,
//                 .User = "app", .Password = "secret"};
//   cfg.dns("")        -> "postgres://app:secret@127.0.0.1:5432/postgres?sslmode=disable"
//   cfg.dns("tenant1") -> "postgres://app:secret@127.0.0.1:5432/tenant1?sslmode=disable"
//
// Forms (U user, P password, H host, N port, D database, E the endpoints):
//   mssql     sqlserver://U:P@H[:N][/instance][?database=D][&encrypt=...]
//             port written only when N > 0; Host may be "host/instance"
//   mysql     U:P@tcp(E)/[D]?multiStatements=true&parseTime=true&loc=Local[&options]
//   postgres  postgres://U:P@E/D[?options]
//
// With no database named (server-level work), D is MaintenanceDb, which is
// "postgres" when left empty on PostgreSQL and none on the other servers.
//
// E is Host:Port followed by each of Hosts, separated by ",":
//   "db1:5432,db2:5432". An IPv6 address is written in brackets
//   ("[::1]:5432"); an entry of Hosts is "host:port", "[v6]:port", or a host
//   alone (then Port is its port).
//
// PostgreSQL options, in this order:
//   sslmode=disable|require|verify-ca|verify-full   always written
//   sslrootcert=, sslcert=, sslkey=                 TLS.CaFile/CertFile/KeyFile
//   target_session_attrs=read-write|any|prefer-standby
//       written when Hosts is not empty or Target is not Primary
// MySQL options, after loc=Local:
//   target=any|prefer-standby                       Target when not Primary
//   tls=require|verify-ca|verify-full                TLS mode when not Off
//   tls-ca=, tls-cert=, tls-key=                     TLS.CaFile/CertFile/KeyFile
// SQL Server: encrypt=true from Require on (the driver's Encryption=require).
//   The FreeTDS ODBC driver takes no CA file in its connection string, so
//   Validate() refuses VerifyCA and VerifyFull there (a check of the
//   certificate is set up with "ca file" in freetds.conf); Hosts and Target
//   are not read.
//
// TLS: the mode in force is TLS.Mode, except that SSL = true with TLS.Mode
// left Off means Require: SSL alone never connects in plaintext. Require
// encrypts without checking the server's certificate; VerifyCA checks that a
// CA of TLS.CaFile signed it; VerifyFull checks that, and that it names the
// host connected to.
//
// User names, passwords, database names and file names are escaped so that
// any value reaches the server as written: percent-encoding (RFC 3986) in the
// two URL forms and in the MySQL form (whose parser decodes them). Ordinary
// values (letters, digits, "-", ".", "_", "~") are written unchanged, so they
// give exactly the texts above. A host is a name, an IPv4 or an IPv6 address
// (for PostgreSQL also a socket directory starting with "/"); Validate()
// names a host that is none of these, and the forms write such a host
// percent-encoded so that it can never change the port or the database.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zelk/error.h"

namespace zelk {

// Which server of the endpoints a connection may settle on.
enum class TargetRole {
  Primary,        // one that takes writes (the default)
  Any,            // the first that answers
  PreferStandby,  // a standby when one answers, else any
};

enum class TlsMode {
  Off,         // plaintext (unless Cfg::SSL is set: see above)
  Require,     // encrypted; the certificate is not checked
  VerifyCA,    // encrypted; the certificate is signed by a CA of CaFile
  VerifyFull,  // as VerifyCA, and the certificate names the host
};

// Where a tenant's tables live on the server.
enum class Placement {
  // Each tenant is a database of its own (every server; the default).
  Database,
  // Each tenant is a schema of one shared database (Cfg::SharedDatabase),
  // PostgreSQL only: any connection of the server serves any tenant, so a
  // tenant that has no connection of its own costs none. See
  // docs/tenants-and-migration.md, "Tenants as schemas".
  Schema,
};

struct TlsConfig {
  TlsMode Mode = TlsMode::Off;
  // Every member has an initializer, so that designated initializers may
  // leave any of them out without a warning.
  std::string CaFile{};    // PEM file of the CAs trusted for the server's certificate
  std::string CertFile{};  // PEM client certificate, when the server asks for one
  std::string KeyFile{};   // its private key
};

// Every member has an initializer, so that designated initializers may leave
// any of them out without a warning.
// Threads: a plain value: shared for reading, copied by the handles.
struct Cfg {
  std::string Driver{};  // "mssql", "mysql" or "postgres", compared exactly
  std::string Host{};
  long long Port = 0;
  std::string User{};
  std::string Password{};
  // Set: every tenant gets a login of its own, made by this login when
  // GetTenant meets the tenant, that can use the tenant's database only, and
  // the tenant's pool logs in as it. Its password is derived from this
  // secret and the tenant's name, never stored. Empty: tenants use this
  // login. See docs/production.md, "Per-tenant logins".
  std::string TenantLoginSecret{};
  bool SSL = false;  // true: at least TlsMode::Require
  // Further endpoints of the same server ("host:port"), tried after Host:Port.
  std::vector<std::string> Hosts{};
  TargetRole Target = TargetRole::Primary;
  // The database that server-level work (the server handle's pool,
  // creating databases) connects to. Empty: "postgres" on PostgreSQL, none
  // elsewhere (MySQL and SQL Server connect without one).
  std::string MaintenanceDb{};
  TlsConfig TLS{};
  // PostgreSQL reached through a pooler in transaction mode (pgbouncer's
  // pool_mode = transaction), where consecutive transactions may run in
  // different server sessions: statements are then sent with their text
  // each time instead of prepared once per connection (see
  // docs/production.md). A pooler in session mode needs nothing.
  bool TransactionPooler = false;

  // Tenant placement (see Placement). With Placement::Schema, tenant "acme"
  // is the schema "acme" of the database SharedDatabase, which GetTenant
  // creates when the server lacks it; an empty SharedDatabase means
  // "zelk_tenants".
  zelk::Placement Placement = zelk::Placement::Database;
  std::string SharedDatabase{};
  // The database that holds the schemas of schema placement.
  std::string SharedDatabaseName() const;

  // The connection string for `Driver`, naming database `dbname` (empty: the
  // server as a whole). Raises Failure("unsupported driver <Driver>") for any
  // other driver name.
  std::string dns(std::string_view dbname) const;
  std::string makeDnsMssql(std::string_view dbname) const;
  std::string makeDnsMySql(std::string_view dbname) const;
  std::string makeDnsPostgres(std::string_view dbname) const;

  // The TLS mode in force (see above).
  TlsMode EffectiveTls() const;
  // The first setting that no connection string can carry as meant (a host
  // that is no host name or address, a bad entry of Hosts, a port out of
  // range), as an error naming it; success otherwise.
  Error Validate() const;
};

// Percent-encodes every byte outside the RFC 3986 unreserved set
// (A-Z a-z 0-9 - . _ ~) as %XX with upper-case hex digits.
std::string PercentEncode(std::string_view text);

}  // namespace zelk
