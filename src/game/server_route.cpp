// Routes of game-server streams: the scheme of a request or a connection key decides
// between plain text and TLS, and the proxy setting between a direct connection and
// one through the proxy.
#include "game/server_route.h"


#include "foundation/ascii_case.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/text_form.h"
#include "game/https_request.h"
#include "game/proxy_tunnel.h"
#include "game/ssl_conn.h"
#include "game/tcp_connect.h"

namespace lanternhop {
namespace {

// Returns a reference into `uri`, so the URI must outlive the result. `shown` only supplies the
// text quoted in the error, which lets keep_alive_route name the connection key as it was given.
const UriAuthority& host_of(const Uri& uri, const std::string& shown) {
  if (!uri.authority || uri.authority->host.empty())
    throw LanternhopException::Internal("no server to connect to in " + show_string(shown));
  return *uri.authority;
}

// TLS to the URI's host, through the proxy when one is given.
ServerRoute tls_to(const Uri& uri, const std::optional<TcpTarget>& proxy) {
  const UriAuthority& authority = host_of(uri, uri_to_string(uri));
  int port = https_port();
  ServerRoute route;
  route.tlsHost = uri_host(authority);
  if (proxy) {
    route.tcp = *proxy;
    route.tunnelTo = authority.host + ":" + std::to_string(port);
  } else {
    route.tcp = {*route.tlsHost, port};
  }
  return route;
}

}  // namespace

bool is_https_uri(const Uri& uri) { return ascii_lower(uri.scheme) == "https:"; }

ServerRoute tls_route(const Uri& uri) { return tls_to(uri, upstream_proxy()); }

ServerRoute request_route(const Uri& uri) {
  if (is_https_uri(uri)) return tls_route(uri);
  return ServerRoute{request_target(uri), "", std::nullopt};
}

ServerRoute keep_alive_route(const std::string& connectionKey, const Uri& itemUri) {
  std::optional<Uri> key = parse_absolute_uri(connectionKey);
  if (!key) throw LanternhopException::Internal("no server to connect to in " + show_string(connectionKey));
  const UriAuthority& authority = host_of(*key, connectionKey);
  TcpTarget keyTarget{uri_host(authority), uri_port(authority, 80)};
  std::string scheme = ascii_lower(key->scheme);
  // Here the key's host is the proxy itself, so TLS must name the item's host and keyTarget
  // becomes the tunnel's first hop.
  if (scheme == "proxy:") {
    if (is_https_uri(itemUri)) return tls_to(itemUri, keyTarget);
    return ServerRoute{keyTarget, "", std::nullopt};
  }
  // Tested before the item's scheme, so a plain http item on an https key is still encrypted and
  // goes to the key's host. The nullopt here and below means the proxy setting, which tls_route
  // reads, is not consulted.
  if (scheme == "https:") return tls_to(*key, std::nullopt);
  if (is_https_uri(itemUri)) return tls_to(itemUri, std::nullopt);
  return ServerRoute{keyTarget, "", std::nullopt};
}

std::unique_ptr<ConnFunctionsBundle> open_route(const ServerRoute& route, const StreamOpening& opening) {
  // From here on the earlier of the two limits governs the connect, the tunnel and the handshake.
  const Deadline deadline = opening.pace ? opening.pace->within(opening.deadline) : opening.deadline;
  Socket socket;
  if (!route.tunnelTo.empty()) {
    socket = open_connect_tunnel(route.tcp, route.tunnelTo, opening.userAgent, opening.readTimeout, deadline);
  } else {
    socket = mkconnectsocket();
    std::string what = "connect to " + route.tcp.host + ":" + std::to_string(route.tcp.port);
    connect_to_host(socket, route.tcp.host, route.tcp.port, wait_within(opening.readTimeout, deadline, what));
  }
  // The handshake runs over the socket opened above, after any CONNECT exchange. A plain stream is
  // given only the read timeout and the pace, so a caller wanting an overall deadline must set it
  // on the stream.
  if (route.tlsHost)
    return SslConn::handshake(std::move(socket), TlsClientOptions{*route.tlsHost, tls_ca_file(), opening.readTimeout,
                                                                  deadline, opening.pace});
  return std::make_unique<SocketStream>(std::move(socket), opening.readTimeout, opening.pace);
}

}  // namespace lanternhop
