// Browser connections; relies on the game layer's browser-side HTTP reader and
// writer, the bound on connections being read, the addressing checks, the
// immediate paths and routing.
#include "proxy/browser_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>
#include <variant>

#include "foundation/console_log.h"
#include "foundation/heap_memory.h"
#include "foundation/labelled_thread.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/log_value_cut.h"
#include "foundation/one_shot.h"
#include "foundation/secret_mask.h"
#include "proxy/immediate_paths.h"
#include "proxy/request_addressing.h"

namespace lanternhop {
namespace {

// What a connection's thread needs besides its socket.
struct ConnectionWork {
  GlobalRefStuff global;
  SessionRegistry registry;
  StopSignal stop;
  ServerQueues queues;
  int port = 0;
  WaitingConnections waiting;
};

// The reply to a routed request on its way from the worker that made it to the
// connection's thread, which writes it. When every copy of the responder is gone
// without a reply (the request was dropped on the way), the wait ends with an error
// instead of lasting for ever.
class ReplyHandOff {
 public:
  Responder responder() const {
    return [guard = std::make_shared<Guard>(slot_)](HttpResponse response) {
      guard->slot.fill(std::make_shared<HttpResponse>(std::move(response)));
    };
  }
  std::shared_ptr<HttpResponse> wait() const { return slot_.wait(); }
  // Answers with `response` unless the reply came first; the reply is then dropped.
  std::function<void()> give_up_with(HttpResponse response) const {
    return [slot = slot_, reply = std::make_shared<HttpResponse>(std::move(response))] { slot.fill(reply); };
  }

 private:
  struct Guard {
    explicit Guard(OneShot<std::shared_ptr<HttpResponse>> s) : slot(std::move(s)) {}
    ~Guard() {
      slot.fail(std::make_exception_ptr(LanternhopException::Internal("the request was dropped without a reply")));
    }
    OneShot<std::shared_ptr<HttpResponse>> slot;
  };
  OneShot<std::shared_ptr<HttpResponse>> slot_;
};

// Accepting failed for want of something that a moment may free.
bool is_resource_shortage(const std::system_error& error) {
  const int code = error.code().value();
  return is_out_of_descriptors(error) ||
         (error.code().category() == std::generic_category() && (code == ENOBUFS || code == ENOMEM));
}

void report_shortage(const std::string& why) { log_warning("Not accepting browser connections for a moment: " + why); }

void rest_after_shortage(const StopSignal& stop) {
  pollfd wake{stop.wake_fd(), POLLIN, 0};
  ::poll(&wake, 1, static_cast<int>(kAcceptRetryPause.count()));
}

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
    if (waits[0].revents == 0) continue;
    try {
      return accept_connection(listener);
    } catch (const std::system_error& error) {
      if (!is_resource_shortage(error)) throw;
      report_shortage(error_text(error));
      rest_after_shortage(stop);
    }
  }
  return std::nullopt;
}

// A request cut short is refused as a bad one: what did arrive is never served.
void answer_read_error(const ConnError& error, const Responder& respond) {
  std::string text = conn_error_text(error);
  if (error.kind == ConnError::Kind::ErrorClosed)
    log_info("Web browser closed connection before completing page request.");
  else
    log_warning(mask_secrets("Error receiving browser request: " + text));
  const bool cutShort = error.kind == ConnError::Kind::ErrorIncomplete;
  respond(text_reply("Error getting request from browser: " + text, cutShort ? "400" : "200"));
}

void serve_connection(Socket socket, ReadingConnections::Ticket& reading, const ConnectionWork& work) {
  bool loopback = peer_is_loopback(socket);
  auto stream =
      log_and_rethrow("socket connection", [&] { return std::make_shared<BrowserStream>(std::move(socket)); });
  // Declared after the stream, so it ends the reading before the socket closes.
  struct ReadingEnds {
    ReadingConnections::Ticket& ticket;
    ~ReadingEnds() { ticket.release(); }
  } reading_ends{reading};
  Responder respond = make_responder(stream);
  ConnResult<HttpRequest> received = log_and_rethrow("receive HTTP", [&] { return receiveHTTP(*stream); });
  if (reading.release()) {
    // Cut off as the oldest connection being read: whatever it sent is dropped.
    closeHTTP(*stream);
    return;
  }
  if (const ConnError* error = std::get_if<ConnError>(&received)) {
    answer_read_error(*error, respond);
    return;
  }
  HttpRequest& request = std::get<HttpRequest>(received);
  if (!work.global.environmentSettings.listenPublic) {
    if (std::optional<std::string> foreign = foreign_address(request, work.port)) {
      log_warning("Refused a browser request for another site (" + cut_log_value(*foreign) + ")");
      respond(refused_reply());
      return;
    }
  }
  switch (answer_immediate_path(request, work.global, work.registry.sessions, loopback, respond)) {
    case ImmediateOutcome::NotImmediate:
      break;
    case ImmediateOutcome::Answered:
      return;
    case ImmediateOutcome::ShutdownAccepted:
      work.stop.raise();
      return;
  }
  ReplyHandOff handOff;
  // Held until the reply has been written and the connection closed.
  std::optional<WaitingConnections::Ticket> waiting = work.waiting.try_admit(handOff.give_up_with(stopping_reply()));
  if (!waiting) {
    log_warning("Refused the browser request for " + cut_log_value(request.uri.path) + ": " +
                std::to_string(work.waiting.bound()) + " requests are waiting for their replies already");
    respond(busy_reply());
    return;
  }
  // The many small blocks that a large form is decoded into and copied through
  // stay with the allocator once freed; they go back once the request is answered.
  const bool large = request.body.size() >= kLargeWorkBytes;
  try {
    route_browser_request(work.registry, work.queues, work.global, std::move(request), handOff.responder(),
                          [stream] { return browser_has_left(*stream); });
  } catch (const StopRequested&) {
    // Its session was being dropped when the program's stop gave up on the wait.
    respond(stopping_reply());
    return;
  }
  respond(std::move(*handOff.wait()));
  if (large) return_free_memory();
}

}  // namespace

Responder make_responder(std::shared_ptr<BrowserStream> stream) {
  return [stream = std::move(stream)](HttpResponse response) {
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
                              const StopSignal& stop, const ServerQueues& queues, const AcceptStage& stage) {
  std::optional<Socket> accepted =
      log_and_rethrow("accept socket", [&] { return accept_unless_stopped(listener, stop); });
  if (!accepted) return false;
  // The thread's action must be copyable; the socket and the ticket are not.
  auto socket = std::make_shared<Socket>(std::move(*accepted));
  auto reading = std::make_shared<ReadingConnections::Ticket>(stage.reading.admit(*socket));
  ConnectionWork work{global, registry, stop, queues, stage.port, stage.waiting};
  // Held by the thread until its connection is closed: the program's stop waits for it.
  std::function<void()> serve = [socket, reading, work, connection = stage.connections.hold()] {
    serve_connection(std::move(*socket), *reading, work);
  };
  try {
    if (stage.startThread)
      stage.startThread("lhn:browserconn", std::move(serve));
    else
      fork_labelled("lhn:browserconn", std::move(serve));
  } catch (const std::system_error& error) {
    report_shortage("cannot start the thread lhn:browserconn: " + error_text(error));
    reading->release();
    socket->close();
    rest_after_shortage(stop);
  }
  return true;
}

}  // namespace lanternhop
