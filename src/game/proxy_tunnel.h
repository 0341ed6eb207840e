// CONNECT tunnels through an HTTP proxy, so that TLS runs end to end through it and
// an https request never crosses the proxy in the clear.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "game/http_exchange.h"
#include "game/socket.h"
#include "game/socket_stream.h"

namespace lanternhop {

// The proxy that LANTERNHOP_USE_PROXY_SERVER names (a host, optionally ":" and a
// port, default 80), read anew on every call; nullopt when unset. Raises
// InternalError for a value that names no host.
std::optional<TcpTarget> upstream_proxy();

// Connects to the proxy and asks it for a tunnel to `authority` ("host:port").
// Returns the socket once the proxy has answered 2xx; nothing after the answer's
// head is read, so the socket is ready for the TLS handshake. Raises NetworkError
// when the proxy refuses or answers what is not HTTP, the errors of connect_to_host
// when it cannot be reached, StreamError when it goes silent or away, or is still
// not done at `deadline`.
Socket open_connect_tunnel(const TcpTarget& proxy, const std::string& authority, const std::string& userAgent,
                           std::chrono::milliseconds timeout = kGameServerReadTimeout,
                           const Deadline& deadline = std::nullopt);

}  // namespace lanternhop
