// The keep-alive connection: one queue worker that hands each item to the current
// connection as it comes and then writes it; per connection a reader that reads the
// answers in the order the items were handed; and the shared state (which connection
// is current, when it last answered, how many it still owes) behind the state lock.
//
// Lock discipline: the worker holds the state lock for a whole item step (connecting
// with its retries, handing the item over); a reader takes it only after it has
// filled an item's slot, to update the state or to replace the connection. No write
// happens under it: a reader kept from reading on while a write is blocked would hold
// up a server that answers before it reads the next request, and so the write too.
// Every push to a connection's queues happens under the state lock, so a reader
// holding the lock sees exactly the items still owed to it, and the items are
// written in the reader's order. A requester never waits for the state lock (a
// reconnecting reader holds it for as long as the server refuses): it only tries it.
//
// Who writes: whoever hands items to a connection writes them after letting go of the
// state lock, unless another thread is writing on that connection already, which
// then writes them too. That is the worker for new items, and for items moved from a
// finished or replaced connection that connection's reader, which has nothing left to
// read there. A connection's own reader never writes on it, so reading and writing
// never wait for each other.
#include "game/keep_alive_connection.h"

#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "foundation/blocking_queue.h"
#include "foundation/console_log.h"
#include "foundation/labelled_thread.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/outcome.h"
#include "foundation/step_label.h"
#include "foundation/timing_log.h"
#include "game/http_headers.h"
#include "game/request_building.h"
#include "game/response_reader.h"
#include "game/socket.h"
#include "game/ssl_conn.h"

namespace lanternhop {
namespace {

using SteadyClock = std::chrono::steady_clock;

// What the writer did with an item it was given.
struct SendOutcome {
  std::exception_ptr error;         // writing it failed
  bool withdrawn = false;           // its requester withdrew it first: nothing was written
  SteadyClock::time_point started;  // when the writer took it up
};

// An item handed to a connection with its sequence number n there; only items with
// n <= 80 are written, and the writing thread reports on each of them.
struct HandedItem {
  ServerRequest item;
  int n = 0;
  OneShot<SendOutcome> sent;
};
using Handed = std::shared_ptr<HandedItem>;
using LinkMessage = std::optional<Handed>;  // nullopt is the stop marker

// One connection to the server: its stream, its route, its send counter, the items
// still to write and its reader's queue. The stream is written by one thread at a
// time (the one that set `writing`) and read only by the reader.
struct TcpLink {
  TcpLink(std::unique_ptr<ConnFunctionsBundle> s, ServerRoute r, std::string ua)
      : stream(std::move(s)), route(std::move(r)), userAgent(std::move(ua)) {}
  const std::unique_ptr<ConnFunctionsBundle> stream;
  const ServerRoute route;
  const std::string userAgent;  // sent again with the CONNECT of a replacement
  int send_counter = 0;         // guarded by the state lock
  std::mutex write_mutex;
  std::deque<Handed> write_queue;  // guarded by write_mutex
  bool writing = false;            // guarded by write_mutex: a thread is writing the queue out
  BlockingQueue<LinkMessage> reader_queue;
};

struct NotConnected {
  std::exception_ptr error;
};

struct Connected {
  std::function<void(ServerRequest&&)> cf_stored;  // hands an item to the current connection
  Time lastUseTime;
  int pending = 0;
  std::function<void()> thiskillfunc;  // puts the stop marker on the current reader's queue
  std::shared_ptr<TcpLink> link;       // the current connection
};

using KeepAliveState = std::variant<NotConnected, Connected>;

struct FastConnection {
  std::string key;
  KeepAliveClock clock;
  ExchangeLimits limits;
  std::function<std::unique_ptr<ConnFunctionsBundle>(const ServerRoute&, const StreamOpening&)> open_stream;
  bool connect_once = false;
  std::mutex state_lock;
  KeepAliveState state;  // guarded by state_lock
};

bool is_current(const FastConnection& conn, const TcpLink& link) {
  auto* on = std::get_if<Connected>(&conn.state);
  return on != nullptr && on->link.get() == &link;
}

// Nothing more goes out on a connection once it is given up; a failing close leaves
// nothing else to do.
void close_quietly(ConnFunctionsBundle& stream) {
  try {
    stream.connClose();
  } catch (const std::exception&) {
  }
}

// A request may go out a second time only when the first one cannot have reached the
// server (it was never given to the writer), or when doing it twice is harmless.
bool may_send_again(const HandedItem& handed) {
  if (handed.n > kRequestsPerTcpConnection) return true;
  const std::string& method = handed.item.request.method;
  return method == "GET" || method == "HEAD";
}

// Names the path only: a query may carry the session's pwd.
std::exception_ptr answer_lost_error(const ServerRequest& item) {
  return std::make_exception_ptr(LanternhopException::Network(
      "the connection to the server was lost before the answer to " + item.request.method + " " +
      item.requestUri.path + "; it is not sent again"));
}

std::exception_ptr not_sent_error(const ServerRequest& item) {
  return std::make_exception_ptr(LanternhopException::Network(
      "the connection to the server was replaced before " + item.request.method + " " + item.requestUri.path +
      " went out; it was not sent"));
}

std::exception_ptr not_connected_error() {
  return std::make_exception_ptr(LanternhopException::Internal("Not connected to server"));
}

std::string user_agent_of(const ServerRequest& item) {
  return find_header(item.request.headers, "User-Agent").value_or("");
}

// Under the state lock. The caller writes the item out once it has let go of the lock.
void hand_to(TcpLink& link, ServerRequest&& item) {
  auto handed = std::make_shared<HandedItem>();
  handed->item = std::move(item);
  handed->n = ++link.send_counter;
  link.reader_queue.push(handed);
  if (handed->n <= kRequestsPerTcpConnection) {
    std::lock_guard lock(link.write_mutex);
    link.write_queue.push_back(handed);
  }
}

// Writes the item unless its requester has withdrawn it (the claim and the withdrawal
// are one decision, so a withdrawn item is never written), and reports to the reader.
void write_item(TcpLink& link, HandedItem& handed, std::chrono::milliseconds limit) {
  SendOutcome outcome;
  outcome.started = SteadyClock::now();
  if (!claim_for_writing(handed.item)) {
    outcome.withdrawn = true;
  } else {
    try {
      link.stream->set_write_deadline(outcome.started + limit);
      link.stream->connPut(request_head_text(handed.item.request));
      link.stream->connPut(handed.item.request.body);
      link.stream->connFlush();
    } catch (const std::exception&) {
      outcome.error = std::current_exception();
    }
  }
  handed.sent.fill(std::move(outcome));
}

// Writes out the link's queued items in order, unless another thread is doing so,
// which then writes these too. Never under the state lock, never by the link's reader.
void write_handed(TcpLink& link, std::chrono::milliseconds limit) {
  std::unique_lock lock(link.write_mutex);
  if (link.writing) return;
  link.writing = true;
  std::optional<StepLabel> step;
  while (!link.write_queue.empty()) {
    Handed handed = std::move(link.write_queue.front());
    link.write_queue.pop_front();
    lock.unlock();
    if (!step) step.emplace("HTTPlow:send");
    write_item(link, *handed, limit);
    handed.reset();
    lock.lock();
  }
  link.writing = false;
}

// Under the state lock: hands the item to the connection and returns its link, for
// the caller to write the item once it has let go of the lock.
std::shared_ptr<TcpLink> give_to(Connected& on, ServerRequest&& item) {
  on.cf_stored(std::move(item));
  on.pending += 1;
  return on.link;
}

void run_reader(const std::shared_ptr<FastConnection>& conn, const std::shared_ptr<TcpLink>& link);

// Opens a new connection along the route, retrying every half second for as long as
// it takes, and starts its reader. A server whose certificate is refused is not
// tried again, nor is a connection for which no descriptor is free: waiting would
// hold the pages behind it while the browsers that wait for them hold descriptors.
// That error is raised, as is a failure to start the reader.
Connected connect_step(const std::shared_ptr<FastConnection>& conn, const ServerRoute& route,
                       const std::string& userAgent) {
  Time started = conn->clock.now();
  std::unique_ptr<ConnFunctionsBundle> stream;
  for (;;) {
    try {
      StreamOpening opening{userAgent, conn->limits.readTimeout, SteadyClock::now() + conn->limits.exchangeLimit};
      stream = conn->open_stream(route, opening);
      break;
    } catch (const std::exception& error) {
      // A server whose certificate is refused will not do better half a second later.
      if (auto* tls = dynamic_cast<const TlsError*>(&error); tls != nullptr && tls->certificateRefused()) throw;
      log_warning("Connection exception: " + error_text(error));
      if (conn->connect_once || is_out_of_descriptors(error)) throw;
      conn->clock.sleep(kConnectRetryDelay);
      log_info("Trying again...");
    }
  }
  auto link = std::make_shared<TcpLink>(std::move(stream), route, userAgent);
  try {
    fork_labelled("HTTPlow:run", [conn, link] { run_reader(conn, link); });
  } catch (...) {
    close_quietly(*link->stream);
    throw;
  }
  Connected fresh;
  fresh.cf_stored = [link](ServerRequest&& item) { hand_to(*link, std::move(item)); };
  fresh.lastUseTime = started;
  fresh.pending = 0;
  fresh.thiskillfunc = [link] { link->reader_queue.push(std::nullopt); };
  fresh.link = link;
  return fresh;
}

// Run by the reader of the current connection, holding the state lock: a new
// connection along the same route takes over the items still owed by the old one,
// in their order. Returns the new connection when items went to it, for the caller
// to write them once it has let go of the lock.
std::shared_ptr<TcpLink> reconnect_step(const std::shared_ptr<FastConnection>& conn, TcpLink& old) {
  close_quietly(*old.stream);
  std::optional<Connected> fresh;
  std::exception_ptr failure;
  try {
    fresh = connect_step(conn, old.route, old.userAgent);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  while (std::optional<LinkMessage> message = old.reader_queue.pop_for(std::chrono::seconds(0))) {
    if (!*message) continue;  // a stop marker is never queued to the current connection
    const HandedItem& handed = ***message;
    if (is_withdrawn(handed.item)) continue;
    if (failure) {
      handed.item.replySlot.fail(failure);
    } else if (!may_send_again(handed)) {
      handed.item.replySlot.fail(answer_lost_error(handed.item));
    } else {
      give_to(*fresh, ServerRequest(handed.item));
    }
  }
  if (failure) {
    conn->state = NotConnected{failure};
    return nullptr;
  }
  std::shared_ptr<TcpLink> next = fresh->pending > 0 ? fresh->link : nullptr;
  conn->state = std::move(*fresh);
  return next;
}

// An item that a replaced or broken connection cannot answer: handed to the current
// connection when that is safe and it goes the same route, otherwise failed. Returns
// the connection it went to, for the caller to write it once it has let go of the lock.
std::shared_ptr<TcpLink> salvage(FastConnection& conn, const TcpLink& from, const HandedItem& handed) {
  if (is_withdrawn(handed.item)) return nullptr;
  if (!may_send_again(handed)) {
    handed.item.replySlot.fail(answer_lost_error(handed.item));
    return nullptr;
  }
  std::lock_guard lock(conn.state_lock);
  if (auto* on = std::get_if<NotConnected>(&conn.state)) {
    handed.item.replySlot.fail(on->error);
    return nullptr;
  }
  auto& current = std::get<Connected>(conn.state);
  if (current.link.get() == &from) {
    handed.item.replySlot.fail(answer_lost_error(handed.item));
    return nullptr;
  }
  if (!(current.link->route == from.route)) {
    handed.item.replySlot.fail(not_sent_error(handed.item));
    return nullptr;
  }
  return give_to(current, ServerRequest(handed.item));
}

// The answer to an item whose request is out, read by `deadline`.
Outcome<ServerReply> read_reply(TcpLink& link, const ServerRequest& item, SteadyClock::time_point deadline,
                                std::chrono::milliseconds limit) {
  try {
    link.stream->set_read_deadline(deadline);
    ConnResult<HttpResponse> head = log_http(item.requestContext, "HTTP head", [&] {
      return parse_response_head(read_response_head(*link.stream));
    });
    ConnResult<HttpResponse> response = log_http(item.requestContext, "HTTP body", [&] {
      return switchResponse(*link.stream, head, item.request);
    });
    if (auto* error = std::get_if<ConnError>(&response))
      return Outcome<ServerReply>::failure(std::make_exception_ptr(
          LanternhopException::Network("fastHTTP error: [" + conn_error_text(*error) + "]")));
    HttpResponse& r = std::get<HttpResponse>(response);
    ServerReply reply{item.requestUri, std::move(r.body), header_pairs(r.headers), response_status_code(r), {}};
    r.body.clear();
    reply.replyResponse = std::move(r);
    return Outcome<ServerReply>::success(std::move(reply));
  } catch (const std::exception&) {
    if (SteadyClock::now() >= deadline)
      return Outcome<ServerReply>::failure(std::make_exception_ptr(exchange_deadline_error(item, limit)));
    return Outcome<ServerReply>::failure(std::current_exception());
  }
}

// The outcome of an item whose write failed.
Outcome<ServerReply> write_failure(const ServerRequest& item, const SendOutcome& sent,
                                   std::chrono::milliseconds limit) {
  if (SteadyClock::now() >= sent.started + limit)
    return Outcome<ServerReply>::failure(std::make_exception_ptr(exchange_deadline_error(item, limit)));
  return Outcome<ServerReply>::failure(sent.error);
}

void deliver(const ServerRequest& item, Outcome<ServerReply>& result) {
  if (result.ok())
    item.replySlot.fill(std::move(*result.value));
  else
    item.replySlot.fail(result.error);
}

// The first "Connection" header, exactly "close".
bool server_closes(const ServerReply& reply) {
  for (const auto& [name, value] : reply.replyHeaders)
    if (name == "Connection") return value == "close";
  return false;
}

void read_replies(const std::shared_ptr<FastConnection>& conn, const std::shared_ptr<TcpLink>& link) {
  const std::chrono::milliseconds limit = conn->limits.exchangeLimit;
  // This reader's connection is done with: the items it owed go to a new one, which
  // this thread writes, having nothing left to read here.
  auto replace = [&](std::unique_lock<std::mutex>& lock) {
    std::shared_ptr<TcpLink> fresh = reconnect_step(conn, *link);
    lock.unlock();
    if (fresh) write_handed(*fresh, limit);
  };
  // Set once a replaced connection has failed or been closed by the server: the items
  // still queued to it are not read from it any more.
  bool broken = false;
  for (;;) {
    LinkMessage message = link->reader_queue.pop();
    if (!message) return;
    const HandedItem& handed = **message;
    if (broken || handed.n > kRequestsPerTcpConnection) {
      // Nothing is read from this connection any more, so this thread may write.
      if (std::shared_ptr<TcpLink> current = salvage(*conn, *link, handed)) write_handed(*current, limit);
      continue;
    }
    // Waiting for the item's own write holds up no earlier answer: they are read.
    SendOutcome sent = handed.sent.wait();
    if (sent.withdrawn) {
      // No answer will come; its slot already holds the requester's error. It still
      // counts among the connection's 80.
      std::unique_lock lock(conn->state_lock);
      if (!is_current(*conn, *link)) continue;
      if (handed.n == kRequestsPerTcpConnection) {
        replace(lock);
        return;
      }
      std::get<Connected>(conn->state).pending -= 1;
      continue;
    }
    Outcome<ServerReply> result =
        sent.error ? write_failure(handed.item, sent, limit)
                   : read_reply(*link, handed.item, std::max(sent.started, SteadyClock::now()) + limit, limit);
    bool last = !sent.error && handed.n == kRequestsPerTcpConnection;
    bool closing = result.ok() && server_closes(*result.value);
    bool failed = !result.ok();
    deliver(handed.item, result);

    std::unique_lock lock(conn->state_lock);
    if (!is_current(*conn, *link)) {
      if (failed || closing) {
        broken = true;
        close_quietly(*link->stream);
      }
      continue;
    }
    if (last) {
      replace(lock);
      return;
    }
    if (failed) {
      log_warning("no headers from server, closing connection");
      replace(lock);
      return;
    }
    if (closing) {
      log_warning("server closed connection");
      replace(lock);
      return;
    }
    auto& current = std::get<Connected>(conn->state);
    current.lastUseTime = conn->clock.now();
    current.pending -= 1;
  }
}

void run_reader(const std::shared_ptr<FastConnection>& conn, const std::shared_ptr<TcpLink>& link) {
  // The reader is the last to need the connection: once it is done, the stream is
  // closed, and a write still under way there ends.
  struct EndOfLink {
    TcpLink& link;
    ~EndOfLink() { close_quietly(*link.stream); }
  } end_of_link{*link};
  read_replies(conn, link);
  // A connection's reader lives as long as the connection; a new one starts its own.
  end_thread_with_action();
}

// Under the state lock: the open connection the item may go to as it is, or null
// when it needs a new one.
Connected* usable_connection(FastConnection& conn, const ServerRoute& route) {
  auto* on = std::get_if<Connected>(&conn.state);
  if (on == nullptr || conn.clock.now() - on->lastUseTime > kMaxReplySilence || !(on->link->route == route))
    return nullptr;
  return on;
}

// One item step, under the state lock. Returns the connection the item went to.
std::shared_ptr<TcpLink> hand_over(const std::shared_ptr<FastConnection>& conn, ServerRequest& item) {
  ServerRoute route = keep_alive_route(conn->key, item.requestUri);
  Connected* on = usable_connection(*conn, route);
  if (on == nullptr) {
    on = std::get_if<Connected>(&conn->state);
    if (on != nullptr) on->thiskillfunc();
    try {
      conn->state = connect_step(conn, route, user_agent_of(item));
    } catch (const std::exception&) {
      std::exception_ptr error = std::current_exception();
      item.replySlot.fail(error);
      conn->state = NotConnected{error};
      return nullptr;
    }
    on = &std::get<Connected>(conn->state);
  }
  return give_to(*on, std::move(item));
}

// The largest request a requester writes itself: one that a socket's send buffer
// takes at once, so the requester does not wait on a server that reads slowly.
constexpr std::size_t kLargestRequestWrittenNow = 16 * 1024;

// serveNow: a small item goes out on the requester's thread when the open connection
// takes it as it is; connecting and large writes are left to the worker. So is an
// item that finds the state lock taken: a reader may hold it while it reconnects, for
// as long as the server refuses, and the requester's wait on the worker is bounded.
bool serve_item_now(const std::shared_ptr<FastConnection>& conn, ServerRequest& item) {
  if (item.request.body.size() + request_head_text(item.request).size() > kLargestRequestWrittenNow) return false;
  if (is_withdrawn(item)) return true;
  std::shared_ptr<TcpLink> link;
  {
    std::unique_lock lock(conn->state_lock, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    Connected* on = usable_connection(*conn, keep_alive_route(conn->key, item.requestUri));
    if (on == nullptr) return false;
    link = give_to(*on, std::move(item));
  }
  write_handed(*link, conn->limits.exchangeLimit);
  return true;
}

// The item is moved on to the connection, not copied: its body may be large.
void serve_item(const std::shared_ptr<FastConnection>& conn, ServerRequest& item) {
  if (is_withdrawn(item)) return;
  const OneShot<ServerReply> replySlot = item.replySlot;
  std::shared_ptr<TcpLink> link;
  try {
    std::lock_guard lock(conn->state_lock);
    link = hand_over(conn, item);
  } catch (const std::exception&) {
    // The item must not wait for ever; the state is left as it was.
    replySlot.fail(std::current_exception());
  }
  if (link) write_handed(*link, conn->limits.exchangeLimit);
}

// Run by the queue worker once it has been idle: the server connection goes with
// it, unless answers are still owed on it.
bool release_when_idle(FastConnection& conn) {
  std::lock_guard lock(conn.state_lock);
  auto* on = std::get_if<Connected>(&conn.state);
  if (on == nullptr) return true;
  if (on->pending > 0) return false;
  // Its reader closes the stream and stops the writer.
  on->thiskillfunc();
  conn.state = NotConnected{not_connected_error()};
  return true;
}

}  // namespace

KeepAliveClock system_keep_alive_clock() {
  return KeepAliveClock{[] { return std::chrono::system_clock::now(); },
                        [](std::chrono::microseconds delay) { std::this_thread::sleep_for(delay); }};
}

std::shared_ptr<ServerConnection> make_fast_connection(const std::string& connection_key) {
  return make_fast_connection(connection_key, KeepAliveOptions{});
}

std::shared_ptr<ServerConnection> make_fast_connection(const std::string& connection_key,
                                                       KeepAliveOptions options) {
  auto conn = std::make_shared<FastConnection>();
  conn->key = connection_key;
  conn->clock = options.clock;
  conn->limits = options.limits;
  conn->open_stream = options.open_stream ? options.open_stream : open_route;
  conn->connect_once = options.connectOnce;
  conn->state = NotConnected{not_connected_error()};
  auto server_connection = std::make_shared<ServerConnection>();
  options.connectOnce = true;
  server_connection->another = [connection_key, options] { return make_fast_connection(connection_key, options); };
  server_connection->requests.serve_with({
      "HTTPlow:connchan",
      [conn](ServerRequest& item) { serve_item(conn, item); },
      [conn] { return release_when_idle(*conn); },
      [conn](ServerRequest& item) { return serve_item_now(conn, item); },
      options.idleLimit,
      {},
  });
  return server_connection;
}

}  // namespace lanternhop
