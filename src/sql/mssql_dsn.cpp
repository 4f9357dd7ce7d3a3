// sqlserver:// URL -> ODBC connection string and database (see mssql_dsn.h).
#include "sql/mssql_dsn.h"

#include <charconv>

#include "core/ascii.h"
#include "sql/mysql_dsn.h"

namespace zelk::sql::detail {

namespace {

// Used for faults in the shape of the URL itself; faults in a decoded setting go through
// valueError.
Error urlError(std::string_view why) {
  return Error("mssql: invalid connection URL: " + std::string(why));
}

// Takes the setting's display name and not its value, so a rejected password is not repeated in
// the message.
Error valueError(std::string_view setting, std::string_view why) {
  return Error("mssql: the " + std::string(setting) + " " + std::string(why));
}

// from_chars into an unsigned takes no sign or leading space and reports overflow through ec. The
// ptr check rejects trailing text, so "1433" passes while "1433x", "0" and "65536" fail.
bool validPort(std::string_view p) {
  unsigned v = 0;
  auto r = std::from_chars(p.data(), p.data() + p.size(), v);
  return !p.empty() && r.ec == std::errc() && r.ptr == p.data() + p.size() && v > 0 && v <= 65535;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s) {
  // Each pass handles one character: the lead byte gives n, the number of continuation bytes, and
  // the top bits of cp. For E2 82 AC, n is 2 and cp grows from 0x2 to 0x82 to 0x20AC.
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    std::size_t n;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the last continuation byte, so a sequence cut off at the end of the
    // string fails here before s[i + k] could read past it.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      unsigned char d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    // Two-byte overlongs are already excluded by starting at 0xC2. E0 80 80 (cp 0) and F4 90 80 80
    // (cp 0x110000) pass the lead byte tests and are caught here.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// The driver reads its connection string as ISO-8859-1: valid UTF-8 whose
// characters are all below U+0100.
bool latin1Only(std::string_view s) {
  // Relies on validUtf8 having passed. U+00FF is C3 BF and U+0100 is C4 80, so a lead byte of 0xC4
  // or more means a character out of range; continuation bytes stop at 0xBF.
  for (unsigned char c : s)
    if (c >= 0xC4) return false;
  return true;
}

// The text before "?" of a sqlserver:// URL, split into its parts.
struct UrlParts {
  std::string user, password, server;
  // A view into the caller's URL, so it must not outlive that text. The other parts are owned
  // strings.
  std::string_view port;
};

// Splits on the raw separators first and decodes afterwards, so an encoded separator inside a user
// name or password is not taken for a real one. "sa:p@ss@db/inst:1433" gives user "sa", password
// "p@ss", server "db\inst" and port "1433".
Result<UrlParts> splitAuthority(std::string_view rest) {
  UrlParts parts;
  // The password may hold "@" when written unencoded: the host follows the last one.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = rest.substr(0, at);
    rest = rest.substr(at + 1);
    auto colon = cred.find(':');
    parts.user = PercentDecodeLenient(cred.substr(0, colon));
    if (colon != std::string_view::npos)
      parts.password = PercentDecodeLenient(cred.substr(colon + 1));
  }

  std::string_view hostport = rest, instance;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    hostport = rest.substr(0, slash);
    instance = rest.substr(slash + 1);
  }
  std::string_view host = hostport, port;
  // A "]" marks a bracketed IPv6 address, whose own colons must not be taken for the port
  // separator. "[::1]:1433" goes to the next branch and gives host "::1" and port "1433".
  if (auto colon = hostport.rfind(':');
      colon != std::string_view::npos && hostport.find(']') == std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  } else if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    host = hostport.substr(1, close - 1);
    if (close + 1 < hostport.size() && hostport[close + 1] == ':')
      port = hostport.substr(close + 2);
  }
  // "host/instance:port"
  if (port.empty()) {
    if (auto colon = instance.rfind(':'); colon != std::string_view::npos) {
      port = instance.substr(colon + 1);
      instance = instance.substr(0, colon);
    }
  }
  if (host.empty()) return {{}, urlError("no host")};
  // An empty port is allowed and means that no PORT attribute is written.
  if (!port.empty() && !validPort(port)) return {{}, urlError("bad port " + std::string(port))};
  parts.server = std::string(host);
  if (!instance.empty()) parts.server += "\\" + PercentDecodeLenient(instance);
  parts.port = port;
  return {std::move(parts), {}};
}

struct QueryOptions {
  std::string database, encryption, app;
};

Result<QueryOptions> parseQuery(std::string_view query) {
  QueryOptions opts;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    std::string key = PercentDecodeLenient(pair.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? "" : PercentDecodeLenient(pair.substr(eq + 1));
    ascii::lowerInPlace(key);
    if (key == "database") {
      opts.database = value;
    } else if (key == "encrypt") {
      if (value == "true" || value == "mandatory" || value == "yes") {
        opts.encryption = "require";
      } else if (value == "strict") {
        opts.encryption = "strict";
      } else if (value == "false" || value == "optional" || value == "no") {
        opts.encryption = "request";
      } else if (value == "disable") {
        opts.encryption = "off";
      } else {
        return {{}, urlError("bad encrypt value " + value)};
      }
    } else if (key == "app name" || key == "app+name") {
      opts.app = value;
    }
  }
  return {std::move(opts), {}};
}

}  // namespace

// Returns the value as it must stand after "=" in the connection string, or an error when neither
// the braced nor the bare form can carry it.
Result<std::string> OdbcAttributeValue(std::string_view setting, std::string_view value) {
  if (value.find('\0') != std::string_view::npos)
    return {{}, valueError(setting, "cannot hold a NUL byte")};
  if (!validUtf8(value)) return {{}, valueError(setting, "is not valid UTF-8")};
  if (!latin1Only(value)) {
    return {
        {},
        valueError(
            setting,
            "holds characters beyond ISO-8859-1, which the ODBC driver cannot send in its login")};
  }
  // Braces protect ";", so "a;b" becomes "{a;b}". A "}" inside would end them early, so "a}b" is
  // written bare, which works only without ";" and without a leading "{". An empty value becomes
  // "{}".
  if (value.find('}') == std::string_view::npos) return {"{" + std::string(value) + "}", {}};
  if (value.find(';') == std::string_view::npos && value.front() != '{')
    return {std::string(value), {}};
  return {
      {},
      valueError(setting,
                 "cannot hold \"}\" together with \";\" or after a leading \"{\": the ODBC driver "
                 "would read it differently")};
}

// The database name is returned beside the connection string and is not part of it.
Result<MssqlLogin> MssqlOdbcLogin(std::string_view url, std::string_view driver) {
  constexpr std::string_view scheme = "sqlserver://";
  if (!url.starts_with(scheme)) return {{}, urlError("it must start with sqlserver://")};
  std::string_view rest = url.substr(scheme.size());
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  auto [parts, perr] = splitAuthority(rest);
  if (perr) return {{}, perr};
  auto [opts, qerr] = parseQuery(query);
  if (qerr) return {{}, qerr};

  MssqlLogin login;
  std::string& out = login.connString;
  // The driver is copied as given, without OdbcAttributeValue, so the caller must pass it in its
  // final form.
  out = "DRIVER=" + std::string(driver) + ";";
  auto add = [&out](std::string_view key, std::string_view setting,
                    std::string_view value) -> Error {
    auto [written, err] = OdbcAttributeValue(setting, value);
    if (err) return err;
    out.append(key).append("=").append(written).append(";");
    return {};
  };
  if (Error e = add("SERVER", "host", parts.server)) return {{}, e};
  // Needs no quoting, because validPort has let through digits only.
  if (!parts.port.empty()) out.append("PORT=").append(parts.port).append(";");
  if (Error e = add("UID", "user name", parts.user)) return {{}, e};
  if (Error e = add("PWD", "password", parts.password)) return {{}, e};
  out += "TDS_Version=7.4;ClientCharset=UTF-8;";
  if (!opts.encryption.empty()) out += "Encryption=" + opts.encryption + ";";
  if (!opts.app.empty()) {
    if (Error e = add("APP", "application name", opts.app)) return {{}, e};
  }
  // Checked once all attributes are in, so the added braces and keywords count too.
  if (out.size() > kMaxOdbcConnString)
    return {{}, Error("mssql: the connection settings are too long")};

  // The ISO-8859-1 and brace limits don't apply to the name, since it stays out of the connection
  // string.
  if (opts.database.find('\0') != std::string::npos)
    return {{}, valueError("database name", "cannot hold a NUL byte")};
  if (!validUtf8(opts.database)) return {{}, valueError("database name", "is not valid UTF-8")};
  login.database = std::move(opts.database);
  return {std::move(login), {}};
}

}  // namespace zelk::sql::detail
