// Browser connections; relies on the game layer's browser-side HTTP reader and
// writer, the immediate paths and routing.
#include "proxy/browser_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <variant>

#include "foundation/console_log.h"
#include "foundation/labelled_thread.h"
#include "foundation/secret_mask.h"
#include "proxy/immediate_paths.h"

namespace lanternhop {
namespace {

// What a connection's thread needs besides its socket.
struct ConnectionWork {
  GlobalRefStuff global;
  SessionRegistry registry;
  StopSignal stop;
  ServerQueues queues;
};

// The next connection, or nullopt once the stop is raised (it wins over a waiting
// connection).
std::optional<Socket> accept_unless_stopped(const Socket& listener, const StopSignal& stop) {
  pollfd waits[2] = {{listener.fd(), POLLIN, 0}, {stop.wake_fd(), POLLIN, 0}};
  while (!stop.raised()) {
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      raise_system_error("poll");
    }
    if (stop.raised()) break;
    if (waits[0].revents != 0) return accept_connection(listener);
  }
  return std::nullopt;
}

void answer_read_error(const ConnError& error, const Responder& respond) {
  std::string text = conn_error_text(error);
  if (error.kind == ConnError::Kind::ErrorClosed)
    log_info("Web browser closed connection before completing page request.");
  else
    log_warning(mask_secrets("Error receiving browser request: " + text));
  respond(text_reply("Error getting request from browser: " + text));
}

void serve_connection(Socket socket, const ConnectionWork& work) {
  bool loopback = peer_is_loopback(socket);
  auto stream =
      log_and_rethrow("socket connection", [&] { return std::make_shared<BrowserStream>(std::move(socket)); });
  Responder respond = make_responder(stream);
  ConnResult<HttpRequest> received = log_and_rethrow("receive HTTP", [&] { return receiveHTTP(*stream); });
  if (const ConnError* error = std::get_if<ConnError>(&received)) {
    answer_read_error(*error, respond);
    return;
  }
  const HttpRequest& request = std::get<HttpRequest>(received);
  switch (answer_immediate_path(request, work.global, work.registry.sessions, loopback, respond)) {
    case ImmediateOutcome::NotImmediate:
      route_browser_request(work.registry, work.queues, work.global, request, respond);
      return;
    case ImmediateOutcome::Answered:
      return;
    case ImmediateOutcome::ShutdownAccepted:
      work.stop.raise();
      return;
  }
}

}  // namespace

Responder make_responder(std::shared_ptr<BrowserStream> stream) {
  return [stream = std::move(stream)](const HttpResponse& response) {
    struct CloseAtEnd {
      BrowserStream& stream;
      ~CloseAtEnd() { closeHTTP(stream); }
    } close_at_end{*stream};
    respondHTTP(*stream, response);
  };
}

bool peer_is_loopback(const Socket& socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  if (address.ss_family == AF_INET) {
    const auto& peer = reinterpret_cast<const sockaddr_in&>(address);
    return (ntohl(peer.sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const in6_addr& peer = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&peer)) return true;
    return IN6_IS_ADDR_V4MAPPED(&peer) && peer.s6_addr[12] == 127;
  }
  return false;
}

bool serve_browser_connection(const GlobalRefStuff& global, const SessionRegistry& registry, const Socket& listener,
                              const StopSignal& stop, const ServerQueues& queues) {
  std::optional<Socket> accepted =
      log_and_rethrow("accept socket", [&] { return accept_unless_stopped(listener, stop); });
  if (!accepted) return false;
  // The thread's action must be copyable; the socket is not.
  auto socket = std::make_shared<Socket>(std::move(*accepted));
  ConnectionWork work{global, registry, stop, queues};
  fork_labelled("lhn:browserconn", [socket, work] { serve_connection(std::move(*socket), work); });
  return true;
}

}  // namespace lanternhop
