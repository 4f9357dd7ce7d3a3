// Checking and writing the endpoints of a server (see endpoints.h).
#include "sql/endpoints.h"

#include <arpa/inet.h>

#include <charconv>

namespace zelk::sql::detail {

namespace {

bool nameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool isIPv6(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  std::string s(text);
  in6_addr addr;
  return inet_pton(AF_INET6, s.c_str(), &addr) == 1;
}

bool readPort(std::string_view text, long long& port) {
  unsigned v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() || v == 0 ||
      v > 65535)
    return false;
  port = v;
  return true;
}

}  // namespace

HostKind ClassifyHost(std::string_view host, std::string* bare) {
  if (bare) *bare = std::string(host);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    std::string_view inside = host.substr(1, host.size() - 2);
    if (!isIPv6(inside)) return HostKind::Invalid;
    if (bare) *bare = std::string(inside);
    return HostKind::IPv6;
  }
  if (isIPv6(host)) return HostKind::IPv6;
  if (!host.empty() && host.front() == '/')
    return host.find('\0') == std::string_view::npos ? HostKind::SocketDir : HostKind::Invalid;
  if (host.empty() || host.size() > 253) return HostKind::Invalid;
  for (char c : host) {
    if (!nameChar(c)) return HostKind::Invalid;
  }
  return HostKind::Name;
}

Endpoint ReadEndpoint(std::string_view text, long long defaultPort) {
  Endpoint e{std::string(text), HostKind::Invalid, defaultPort};
  std::string_view host = text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return e;
    host = text.substr(0, close + 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !readPort(rest.substr(1), e.port))) return e;
  } else if (auto colon = text.find(':'); colon != std::string_view::npos && !isIPv6(text)) {
    // One colon: host:port. More: only a bare IPv6 address, which has no port.
    if (text.find(':', colon + 1) != std::string_view::npos) return e;
    host = text.substr(0, colon);
    if (!readPort(text.substr(colon + 1), e.port)) return e;
  }
  e.kind = ClassifyHost(host, &e.host);
  if (e.kind == HostKind::Invalid) e.host = std::string(text);
  return e;
}

std::vector<Endpoint> ConfiguredEndpoints(const Cfg& cfg) {
  std::vector<Endpoint> all;
  all.reserve(1 + cfg.Hosts.size());
  Endpoint first;
  first.kind = ClassifyHost(cfg.Host, &first.host);
  first.port = cfg.Port;
  all.push_back(std::move(first));
  for (const std::string& entry : cfg.Hosts) all.push_back(ReadEndpoint(entry, cfg.Port));
  return all;
}

std::string WriteEndpoint(const Endpoint& e) {
  std::string out;
  switch (e.kind) {
    case HostKind::Name:
      out = e.host;
      break;
    case HostKind::IPv6:
      out = "[" + e.host + "]";
      break;
    case HostKind::SocketDir:
    case HostKind::Invalid:
      out = PercentEncode(e.host);
      break;
  }
  return out + ":" + std::to_string(e.port);
}

}  // namespace zelk::sql::detail
