// Where the stream of a game-server connection goes and how: plain TCP to the server
// or to the upstream proxy, or TLS to the server, straight or through a CONNECT
// tunnel of the proxy. An https request never goes out in the clear.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "foundation/uri.h"
#include "game/conn_functions_bundle.h"
#include "game/http_exchange.h"
#include "game/socket.h"
#include "game/socket_stream.h"

namespace lanternhop {

struct ServerRoute {
  TcpTarget tcp;                       // where the TCP connection goes: the server, or the proxy
  std::string tunnelTo;                // when set, "host:port" asked of the proxy with CONNECT first
  std::optional<std::string> tlsHost;  // when set, TLS with a certificate verified for this host
  bool operator==(const ServerRoute&) const = default;
};

// The scheme is "https:", in any case.
bool is_https_uri(const Uri& uri);

// TLS to the URI's host on https_port(), whatever port the URI names; through a
// CONNECT tunnel of LANTERNHOP_USE_PROXY_SERVER when that is set (read anew).
// Raises InternalError for a URI without a host.
ServerRoute tls_route(const Uri& uri);

// A request on a connection of its own: an https URI takes tls_route, any other
// goes in plain text to request_target (its host and port, or the proxy).
ServerRoute request_route(const Uri& uri);

// A keep-alive connection's stream for an item, by the connection key: with a
// "proxy://host:port/" key an https item goes through a CONNECT tunnel of that
// proxy to its host on https_port() and any other item in plain text to the proxy;
// with an https key every item goes over TLS to the key's host on https_port();
// with any other key an https item goes over TLS to its own host on https_port()
// and any other in plain text to the key's host and port (default 80). Raises
// InternalError for a key without a host.
ServerRoute keep_alive_route(const std::string& connectionKey, const Uri& itemUri);

struct StreamOpening {
  std::string userAgent;  // sent with a CONNECT request
  std::chrono::milliseconds readTimeout = kGameServerReadTimeout;  // every wait on the peer, then and later
  Deadline deadline;  // the connect, the tunnel and the handshake end by then
  // When set, the opening also ends by its deadline, and the stream is paced by it.
  std::shared_ptr<PacedDeadline> pace = nullptr;
};

// Connects along the route: a SocketStream, or an SslConn once the handshake has
// verified the server. Raises the errors of connect_to_host, open_connect_tunnel and
// SslConn::handshake; a failed opening leaves no socket behind.
std::unique_ptr<ConnFunctionsBundle> open_route(const ServerRoute& route, const StreamOpening& opening);

}  // namespace lanternhop
