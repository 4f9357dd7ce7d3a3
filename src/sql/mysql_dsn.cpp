// Parsing of the MySQL connection string (see mysql_dsn.h).
#include "sql/mysql_dsn.h"

#include <charconv>

namespace zelk::sql::detail {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error dsnError(std::string_view what) {
  return Error("invalid DSN: " + std::string(what));
}

Result<bool> parseBool(std::string_view key, std::string_view v) {
  if (v == "true" || v == "1" || v == "True" || v == "TRUE") return {true, {}};
  if (v == "false" || v == "0" || v == "False" || v == "FALSE") return {false, {}};
  return {false, dsnError("invalid bool value for " + std::string(key) + ": " + std::string(v))};
}

Result<unsigned> parseSeconds(std::string_view v) {
  unsigned n = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (r.ec != std::errc() || r.ptr == v.data())
    return {0, dsnError("invalid timeout: " + std::string(v))};
  std::string_view unit(r.ptr, std::size_t(v.data() + v.size() - r.ptr));
  if (unit == "s" || unit.empty()) return {n, {}};
  if (unit == "ms") return {n == 0 ? 0 : (n + 999) / 1000, {}};
  if (unit == "m") return {n * 60, {}};
  if (unit == "h") return {n * 3600, {}};
  return {0, dsnError("invalid timeout: " + std::string(v))};
}

Error parseEndpoint(MysqlEndpoint& e, std::string_view addr) {
  std::string_view host = addr, port;
  if (addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return dsnError("unclosed IPv6 address");
    host = addr.substr(1, close - 1);
    auto rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return dsnError("bad address " + std::string(addr));
      port = rest.substr(1);
    }
  } else if (auto colon = addr.rfind(':'); colon != std::string_view::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string_view::npos)
      return dsnError("bad address " + std::string(addr) + " (write an IPv6 address in brackets)");
  }
  e.host = std::string(host);
  if (!port.empty()) {
    unsigned p = 0;
    auto r = std::from_chars(port.data(), port.data() + port.size(), p);
    if (r.ec != std::errc() || r.ptr != port.data() + port.size() || p > 65535)
      return dsnError("bad port " + std::string(port));
    e.port = p;
  }
  return {};
}

Error parseAddress(MysqlDsn& d, std::string_view addr) {
  if (d.net == "unix") {
    d.socket = std::string(addr);
    return {};
  }
  if (d.net != "tcp") return dsnError("unsupported network " + d.net);
  if (addr.empty()) return {};
  bool first = true;
  while (true) {
    auto comma = addr.find(',');
    std::string_view one = addr.substr(0, comma);
    if (one.empty()) return dsnError("empty address in the endpoint list");
    MysqlEndpoint e;
    if (Error err = parseEndpoint(e, one)) return err;
    if (first) {
      d.host = std::move(e.host);
      d.port = e.port;
      first = false;
    } else {
      d.moreHosts.push_back(std::move(e));
    }
    if (comma == std::string_view::npos) return {};
    addr = addr.substr(comma + 1);
  }
}

Result<TargetRole> parseTarget(std::string_view v) {
  if (v == "primary") return {TargetRole::Primary, {}};
  if (v == "any") return {TargetRole::Any, {}};
  if (v == "prefer-standby") return {TargetRole::PreferStandby, {}};
  return {TargetRole::Primary,
          dsnError("target must be primary, any or prefer-standby, not " + std::string(v))};
}

Result<TlsMode> parseTlsMode(std::string_view v) {
  if (v == "disable") return {TlsMode::Off, {}};
  if (v == "require") return {TlsMode::Require, {}};
  if (v == "verify-ca") return {TlsMode::VerifyCA, {}};
  if (v == "verify-full") return {TlsMode::VerifyFull, {}};
  return {TlsMode::Off, dsnError("tls must be disable, require, verify-ca or verify-full, not " +
                                 std::string(v))};
}

}  // namespace

std::string PercentDecodeLenient(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += char(hi << 4 | lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

Result<MysqlDsn> ParseMysqlDsn(std::string_view dsn) {
  MysqlDsn d;
  // The database name follows the last "/" (a "/" inside the password or a
  // socket path comes earlier); options follow the first "?" after it.
  auto slash = dsn.rfind('/');
  if (slash == std::string_view::npos)
    return {{}, dsnError("missing the slash before the database name")};
  std::string_view head = dsn.substr(0, slash), tail = dsn.substr(slash + 1);
  // A unix socket path holds slashes: the "/" before the database name is
  // then the one after the closing parenthesis.
  if (auto paren = dsn.rfind(')'); paren != std::string_view::npos && paren > slash) {
    if (paren + 1 >= dsn.size() || dsn[paren + 1] != '/')
      return {{}, dsnError("missing the slash before the database name")};
    head = dsn.substr(0, paren + 1);
    tail = dsn.substr(paren + 2);
  }

  std::string_view query;
  if (auto q = tail.find('?'); q != std::string_view::npos) {
    query = tail.substr(q + 1);
    tail = tail.substr(0, q);
  }
  d.dbname = PercentDecodeLenient(tail);

  if (auto at = head.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = head.substr(0, at);
    head = head.substr(at + 1);
    auto colon = cred.find(':');
    d.user = PercentDecodeLenient(cred.substr(0, colon));
    if (colon != std::string_view::npos) d.password = PercentDecodeLenient(cred.substr(colon + 1));
  }
  if (!head.empty()) {
    auto open = head.find('(');
    if (open == std::string_view::npos) {
      d.net = std::string(head);
      if (auto e = parseAddress(d, "")) return {{}, e};
    } else {
      if (head.back() != ')') return {{}, dsnError("invalid network address, not closed")};
      d.net = std::string(head.substr(0, open));
      if (auto e = parseAddress(d, head.substr(open + 1, head.size() - open - 2))) return {{}, e};
    }
  }
  if (d.net == "unix" && d.socket.empty())
    return {{}, dsnError("unix network needs a socket path")};

  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string value =
        eq == std::string_view::npos ? "" : PercentDecodeLenient(pair.substr(eq + 1));
    if (key == "multiStatements") {
      auto [b, e] = parseBool(key, value);
      if (e) return {{}, e};
      d.multiStatements = b;
    } else if (key == "parseTime") {
      auto [b, e] = parseBool(key, value);
      if (e) return {{}, e};
      d.parseTime = b;
    } else if (key == "loc") {
      if (value == "Local") {
        d.locLocal = true;
      } else if (value == "UTC") {
        d.locLocal = false;
      } else {
        return {{}, dsnError("loc must be UTC or Local, not " + value)};
      }
    } else if (key == "charset") {
      // Statements carry literals escaped for utf8mb4; in a character set
      // such as gbk, big5, sjis or cp932 a multi-byte character can end in
      // the byte of a backslash and swallow the escape of the quote after it.
      if (value != "utf8mb4") {
        return {{},
                dsnError("charset " + value +
                         " is not supported: connections use utf8mb4 (leave the charset "
                         "option out or set charset=utf8mb4)")};
      }
      d.charset = value;
    } else if (key == "timeout") {
      auto [s, e] = parseSeconds(value);
      if (e) return {{}, e};
      d.timeoutSeconds = s;
    } else if (key == "target") {
      auto [t, e] = parseTarget(value);
      if (e) return {{}, e};
      d.target = t;
    } else if (key == "tls") {
      auto [m, e] = parseTlsMode(value);
      if (e) return {{}, e};
      d.tls = m;
    } else if (key == "tls-ca") {
      d.tlsCa = value;
    } else if (key == "tls-cert") {
      d.tlsCert = value;
    } else if (key == "tls-key") {
      d.tlsKey = value;
    } else {
      return {{}, dsnError("unknown option " + std::string(key))};
    }
  }
  // Without a CA the client checks no certificate at all.
  if ((d.tls == TlsMode::VerifyCA || d.tls == TlsMode::VerifyFull) && d.tlsCa.empty())
    return {{}, dsnError("tls=verify-ca and tls=verify-full need tls-ca (the CA file)")};
  return {std::move(d), {}};
}

}  // namespace zelk::sql::detail
