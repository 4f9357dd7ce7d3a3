// The endpoints of a server as Cfg names them (Host and Port, then each
// entry of Hosts), checked and written for the connection-string forms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zelk/cfg.h"
#include "zelk/error.h"

namespace zelk::sql::detail {

enum class HostKind {
  Name,       // a host name or an IPv4 address
  IPv6,       // an IPv6 address, without brackets
  SocketDir,  // a directory holding the server's socket ("/run/postgresql")
  Invalid,
};

// What `host` is; an IPv6 address may come in brackets ("[::1]"), which
// `bare` then leaves out.
HostKind ClassifyHost(std::string_view host, std::string* bare = nullptr);

struct Endpoint {
  std::string host;  // without brackets
  HostKind kind = HostKind::Invalid;
  long long port = 0;
};

// Host:Port and the entries of Hosts, in order. An entry of Hosts that cannot
// be read keeps its whole text as an Invalid host.
std::vector<Endpoint> ConfiguredEndpoints(const Cfg& cfg);

// "host:port" as the URL and MySQL tcp() forms write it: an IPv6 address in
// brackets, a socket directory (or a host that is none of the known kinds)
// percent-encoded, so that no host can change the port or what follows.
std::string WriteEndpoint(const Endpoint& e);

// "host:port", "[v6]:port", "[v6]", a bare IPv6 address or a host alone
// (`defaultPort`); Invalid when it is none of them.
Endpoint ReadEndpoint(std::string_view text, long long defaultPort);

}  // namespace zelk::sql::detail
