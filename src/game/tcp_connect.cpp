/*
 * Turns a URL, or a host and port, into a connected stream. openTCPConnection takes the URL apart
 * and hands over to open_tcp_stream, which makes the socket, connects it and moves it into the
 * stream. A Socket object owns the descriptor all the way, so an exception at any step gives it
 * up.
 */
#include "game/tcp_connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include "foundation/labelled_thread.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/text_form.h"
#include "foundation/uri.h"
#include "game/stream_error.h"

namespace lanternhop {

Socket mkconnectsocket() {
  return log_and_rethrow("mkconnectsocket", [] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) raise_system_error("socket");
    // Takes ownership before the option is set, so a failure there does not leak the descriptor.
    Socket socket(fd);
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
      raise_system_error("setsockopt SO_KEEPALIVE");
    return socket;
  });
}

in_addr lookup_ipv4_host(const std::string& host) {
  in_addr address{};
  // A dotted address returns here without any name lookup.
  if (inet_pton(AF_INET, host.c_str(), &address) == 1) return address;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // getaddrinfo would see only the part before an embedded NUL and look up a different name, so
  // such a host is reported as unknown.
  int rc = host.find('\0') == std::string::npos ? getaddrinfo(host.c_str(), nullptr, &hints, &found) : EAI_NONAME;
  // The lookup opens files and sockets of its own: without a free descriptor it
  // fails as socket() would, and is reported so, letting callers fail at once.
  if (rc == EAI_SYSTEM && (errno == EMFILE || errno == ENFILE)) raise_system_error("getaddrinfo");
  if (rc == EAI_NODATA || rc == EAI_ADDRFAMILY || (rc == 0 && found == nullptr))
    throw LanternhopException::Network("openTCPConnection: no addresses in host entry for " + show_string(host));
  if (rc != 0)
    throw LanternhopException::Network("openTCPConnection: host lookup failure for " + show_string(host));
  // The hints ask for AF_INET alone, which makes this cast valid. The first address is copied out
  // before the list that holds it is freed; further addresses are not tried.
  address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return address;
}

void connect_to_host(Socket& socket, const std::string& host, int port, std::chrono::milliseconds timeout) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port));
  target.sin_addr = lookup_ipv4_host(host);

  // Connect without blocking so that an unanswered connect gives up after the timeout.
  int fd = socket.fd();
  // The flags are kept so that the descriptor can be given back its former mode after the connect.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) raise_system_error("fcntl");
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
  // An interrupted connect goes on in the background just like one in progress, so both are waited
  // for; calling connect again would not restart it.
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) raise_system_error("connect");
  if (rc != 0) {
    if (!wait_for_fd(fd, POLLOUT, timeout))
      throw StreamError::timed_out("connect to " + host + ":" + std::to_string(port), timeout);
    // A descriptor becomes writable when the connect fails as well as when it succeeds; only
    // SO_ERROR tells which, and a refused connect shows up here.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) raise_system_error("getsockopt");
    if (error != 0) throw std::system_error(error, std::generic_category(), "connect");
  }
  if (fcntl(fd, F_SETFL, flags) != 0) raise_system_error("fcntl");
}

std::unique_ptr<SocketStream> open_tcp_stream(const std::string& host, int port,
                                              std::chrono::milliseconds read_timeout) {
  Socket socket = mkconnectsocket();
  // The one timeout limits the connect here and, separately, the later reads on the stream.
  connect_to_host(socket, host, port, read_timeout);
  return std::make_unique<SocketStream>(std::move(socket), read_timeout);
}

std::unique_ptr<SocketStream> openTCPConnection(const std::string& url, std::chrono::milliseconds read_timeout) {
  std::optional<Uri> uri = parse_absolute_uri(url);
  if (!uri || !uri->authority)
    throw LanternhopException::Internal("openTCPConnection: no authority in " + show_string(url));
  return open_tcp_stream(uri_host(*uri->authority), uri_port(*uri->authority, 80), read_timeout);
}

}  // namespace lanternhop
