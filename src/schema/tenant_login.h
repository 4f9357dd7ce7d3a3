// The login of one tenant: its name and password, derived from the
// application's secret and the tenant database's name, so that every process
// with the same secret finds the same login and nothing has to be stored.
//
//   TenantLogin login = deriveTenantLogin(cfg.TenantLoginSecret, "postgres", "acme", 63);
//   login.Name       -> "zelk_acme_3f0c9d2b41aa"   (recognisable, unique per tenant)
//   login.Password   -> "Zt." + 64 hex digits      (never written anywhere)
//
// The password reaches the servers as a verifier where they take one
// (postgresScramVerifier, mysqlNativePasswordHash): the statement that sets
// it then holds no password for a server log or an error report to show.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "zelk/types.h"

namespace zelk::detail {

// Login names begin so: an operator sees at a glance which logins the library
// made. Hexadecimal digits of the tenant name's digest follow the readable
// part, so that names stay unique where the readable part is cut or loses
// characters.
inline constexpr std::string_view kTenantLoginPrefix = "zelk_";

// The login of tenant database `dbName` on a server of driver `driver`, its
// name at most `maxNameLength` bytes (at least 20). The name is made of
// lower-case letters, digits and "_" only; the password of "Zt." and 64
// hexadecimal digits of HMAC-SHA256(secret, driver and tenant name), which
// has upper- and lower-case letters, digits and a symbol, as password
// policies ask.
TenantLogin deriveTenantLogin(std::string_view secret, std::string_view driver,
                              std::string_view dbName, std::size_t maxNameLength);

// PostgreSQL's stored form of `password` for SCRAM-SHA-256 authentication
// ("SCRAM-SHA-256$4096:<salt>$<StoredKey>:<ServerKey>", RFC 5802 / 7677),
// with a random salt. A role given it logs in with the password itself.
std::string postgresScramVerifier(std::string_view password);
// The same with the 16 bytes of `salt` given (for tests).
std::string postgresScramVerifier(std::string_view password, std::string_view salt);

// MariaDB's mysql_native_password form of `password`: "*" and the upper-case
// hexadecimal SHA1(SHA1(password)).
std::string mysqlNativePasswordHash(std::string_view password);

// The error of making login `login` of tenant database `dbName`: what was
// being done (`step`) and the server's message, with the password and every
// text of `hidden` (the forms of it a statement carried) cut out, in case
// the server quoted the statement; the server's codes are kept.
Error tenantLoginError(std::string_view step, const TenantLogin& login, std::string_view dbName,
                       const Error& err, std::initializer_list<std::string_view> hidden = {});

}  // namespace zelk::detail
