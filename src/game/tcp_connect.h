// Opening plain TCP connections to a server: a new socket, the host's IPv4 address,
// and the connect, each failure raised with a text that names the host.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <netinet/in.h>

#include "game/socket.h"
#include "game/socket_stream.h"

namespace lanternhop {

// A new unconnected IPv4 stream socket with SO_KEEPALIVE. Raises (after a DEBUG
// line under "mkconnectsocket") when that fails; the caller owns the socket.
Socket mkconnectsocket();

// The host's IPv4 address: a dotted address as it stands, else the first address of
// a name lookup. Raises NetworkError "openTCPConnection: host lookup failure for "
// or "…: no addresses in host entry for " + the quoted host; std::system_error
// EMFILE or ENFILE when the lookup found no descriptor free.
in_addr lookup_ipv4_host(const std::string& host);

// Connects `socket` to host:port, waiting at most `timeout` for the server to take
// the connection. Raises the lookup errors above, std::system_error for a refused
// or failed connect, StreamError TimedOut.
void connect_to_host(Socket& socket, const std::string& host, int port, std::chrono::milliseconds timeout);

// A socket stream connected to the host and port (default 80) of an absolute URL;
// reads on it wait at most `read_timeout`. Raises InternalError for a URL without
// an authority and the errors of connect_to_host; a failed open leaves no socket.
std::unique_ptr<SocketStream> openTCPConnection(const std::string& url,
                                                std::chrono::milliseconds read_timeout = kGameServerReadTimeout);

// The same for a host and port already known.
std::unique_ptr<SocketStream> open_tcp_stream(const std::string& host, int port,
                                              std::chrono::milliseconds read_timeout = kGameServerReadTimeout);

}  // namespace lanternhop
