// The keep-alive connection: one queue worker that writes each item as it comes, one
// reader per TCP connection that reads the replies in order, and the shared state
// (which TCP connection is current, when it last answered, how many it still owes)
// behind the state lock.
//
// Lock discipline: the worker holds the state lock for a whole item step (connecting
// with its retries, writing the request); a reader takes it only after it has filled
// the item's slot, to update the state or to replace the TCP connection. Every push to
// a reader queue happens under the state lock, so a reader holding the lock sees
// exactly the items still owed to it.
#include "game/keep_alive_connection.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "foundation/console_log.h"
#include "foundation/labelled_thread.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/outcome.h"
#include "foundation/timing_log.h"
#include "game/request_building.h"
#include "game/response_reader.h"
#include "game/tcp_connect.h"

namespace lanternhop {
namespace {

// How the send step left an item: the write failed (error), or it was handed over with
// its sequence number n on the TCP connection, written only when n <= 80 and the
// requester had not withdrawn it.
struct SendOutcome {
  std::exception_ptr error;
  bool written = false;
  int n = 0;
  bool withdrawn = false;
};

struct HandedItem {
  ServerRequest item;
  SendOutcome outcome;
};

// nullopt is the stop marker.
using ReaderMessage = std::optional<HandedItem>;

// One TCP connection: its stream, its send counter and its reader's queue. The stream
// is written only under the state lock and read only by the reader thread.
struct TcpLink {
  explicit TcpLink(std::unique_ptr<ConnFunctionsBundle> s) : stream(std::move(s)) {}
  std::unique_ptr<ConnFunctionsBundle> stream;
  std::atomic<int> send_counter{0};
  BlockingQueue<ReaderMessage> reader_queue;
};

struct NotConnected {
  std::exception_ptr error;
};

struct Connected {
  std::function<void(const ServerRequest&)> cf_stored;  // the send step on the current TCP connection
  Time lastUseTime;
  int pending = 0;
  std::function<void()> thiskillfunc;  // puts the stop marker on the current reader's queue
  const TcpLink* link = nullptr;       // identifies the current TCP connection
};

using KeepAliveState = std::variant<NotConnected, Connected>;

struct FastConnection {
  std::string key;
  KeepAliveClock clock;
  std::function<std::unique_ptr<ConnFunctionsBundle>(const std::string&)> open_stream;
  std::mutex state_lock;
  KeepAliveState state;  // guarded by state_lock
};

bool is_current(const FastConnection& conn, const TcpLink& link) {
  auto* on = std::get_if<Connected>(&conn.state);
  return on != nullptr && on->link == &link;
}

// A request may go out a second time only when the first one cannot have reached the
// server, or when doing it twice is harmless.
bool may_send_again(const HandedItem& handed) {
  if (!handed.outcome.error && !handed.outcome.written) return true;
  const std::string& method = handed.item.request.method;
  return method == "GET" || method == "HEAD";
}

// Names the path only: a query may carry the session's pwd.
std::exception_ptr answer_lost_error(const ServerRequest& item) {
  return std::make_exception_ptr(LanternhopException::Network(
      "the connection to the server was lost before the answer to " + item.request.method + " " +
      item.requestUri.path + "; it is not sent again"));
}

void send_step(TcpLink& link, const ServerRequest& item) {
  int n = ++link.send_counter;
  SendOutcome outcome{nullptr, n <= kRequestsPerTcpConnection, n};
  if (outcome.written && !claim_for_writing(item)) {
    outcome.written = false;
    outcome.withdrawn = true;
  }
  if (outcome.written) {
    try {
      link.stream->connPut(request_head_text(item.request));
      link.stream->connPut(item.request.body);
      link.stream->connFlush();
    } catch (...) {
      outcome.error = std::current_exception();
    }
  }
  link.reader_queue.push(HandedItem{item, outcome});
}

void run_reader(const std::shared_ptr<FastConnection>& conn, const std::shared_ptr<TcpLink>& link);

// Opens a new TCP connection, retrying every half second for as long as it takes, and
// starts its reader. Raises only when the reader thread cannot be started.
Connected connect_step(const std::shared_ptr<FastConnection>& conn) {
  Time started = conn->clock.now();
  std::unique_ptr<ConnFunctionsBundle> stream;
  for (;;) {
    try {
      stream = conn->open_stream(conn->key);
      break;
    } catch (...) {
      log_warning("Connection exception: " + error_text(std::current_exception()));
      conn->clock.sleep(kConnectRetryDelay);
      log_info("Trying again...");
    }
  }
  auto link = std::make_shared<TcpLink>(std::move(stream));
  fork_labelled("HTTPlow:run", [conn, link] { run_reader(conn, link); });
  Connected fresh;
  fresh.cf_stored = [link](const ServerRequest& item) { send_step(*link, item); };
  fresh.lastUseTime = started;
  fresh.pending = 0;
  fresh.thiskillfunc = [link] { link->reader_queue.push(std::nullopt); };
  fresh.link = link.get();
  return fresh;
}

// Run by the reader of the current TCP connection, holding the state lock: a new TCP
// connection takes over the items still owed by the old one, in their order.
void reconnect_step(const std::shared_ptr<FastConnection>& conn, TcpLink& old) {
  std::optional<Connected> fresh;
  std::exception_ptr failure;
  try {
    fresh = connect_step(conn);
  } catch (...) {
    failure = std::current_exception();
  }
  while (std::optional<ReaderMessage> message = old.reader_queue.pop_for(std::chrono::seconds(0))) {
    if (!*message) continue;  // a stop marker is never queued to the current connection
    HandedItem& handed = **message;
    if (failure) {
      handed.item.replySlot.fail(failure);
    } else if (!may_send_again(handed)) {
      handed.item.replySlot.fail(answer_lost_error(handed.item));
    } else {
      fresh->cf_stored(handed.item);
      fresh->pending += 1;
    }
  }
  if (failure)
    conn->state = NotConnected{failure};
  else
    conn->state = std::move(*fresh);
}

// An item that a replaced or broken TCP connection cannot answer: written again on the
// current TCP connection when that is safe, otherwise failed.
void salvage(FastConnection& conn, const TcpLink& from, const HandedItem& handed) {
  if (!may_send_again(handed)) {
    handed.item.replySlot.fail(answer_lost_error(handed.item));
    return;
  }
  std::lock_guard lock(conn.state_lock);
  if (auto* on = std::get_if<NotConnected>(&conn.state)) {
    handed.item.replySlot.fail(on->error);
    return;
  }
  auto& current = std::get<Connected>(conn.state);
  if (current.link == &from) {
    handed.item.replySlot.fail(answer_lost_error(handed.item));
    return;
  }
  current.cf_stored(handed.item);
  current.pending += 1;
}

Outcome<ServerReply> read_reply(TcpLink& link, const ServerRequest& item) {
  try {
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
    ServerReply reply{item.requestUri, r.body, header_pairs(r.headers), response_status_code(r), {}};
    reply.replyResponse = std::move(r);
    return Outcome<ServerReply>::success(std::move(reply));
  } catch (...) {
    return Outcome<ServerReply>::failure(std::current_exception());
  }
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
  // Set once a replaced TCP connection has failed or been closed by the server: the
  // items still queued to it are not read from it any more.
  bool broken = false;
  for (;;) {
    ReaderMessage message = link->reader_queue.pop();
    if (!message) return;
    HandedItem& handed = *message;
    if (handed.outcome.withdrawn) {
      // No answer will come; its slot already holds the requester's error.
      std::lock_guard lock(conn->state_lock);
      if (is_current(*conn, *link)) std::get<Connected>(conn->state).pending -= 1;
      continue;
    }
    if (broken || (!handed.outcome.error && !handed.outcome.written)) {
      salvage(*conn, *link, handed);
      continue;
    }
    Outcome<ServerReply> result = handed.outcome.error ? Outcome<ServerReply>::failure(handed.outcome.error)
                                                       : read_reply(*link, handed.item);
    bool last = !handed.outcome.error && handed.outcome.n == kRequestsPerTcpConnection;
    bool closing = result.ok() && server_closes(*result.value);
    bool failed = !result.ok();
    deliver(handed.item, result);

    std::lock_guard lock(conn->state_lock);
    if (!is_current(*conn, *link)) {
      broken = broken || failed || closing;
      continue;
    }
    if (last) {
      reconnect_step(conn, *link);
      return;
    }
    if (failed) {
      log_warning("no headers from server, closing connection");
      reconnect_step(conn, *link);
      return;
    }
    if (closing) {
      log_warning("server closed connection");
      reconnect_step(conn, *link);
      return;
    }
    auto& current = std::get<Connected>(conn->state);
    current.lastUseTime = conn->clock.now();
    current.pending -= 1;
  }
}

void run_reader(const std::shared_ptr<FastConnection>& conn, const std::shared_ptr<TcpLink>& link) {
  // Nothing writes on an abandoned TCP connection any more, so it can be closed here.
  struct CloseAtEnd {
    TcpLink& link;
    ~CloseAtEnd() {
      try {
        link.stream->connClose();
      } catch (...) {
      }
    }
  } close_at_end{*link};
  read_replies(conn, link);
}

// One item step, under the state lock.
void hand_over(const std::shared_ptr<FastConnection>& conn, const ServerRequest& item) {
  auto* on = std::get_if<Connected>(&conn->state);
  bool too_quiet = on != nullptr && conn->clock.now() - on->lastUseTime > kMaxReplySilence;
  if (on == nullptr || too_quiet) {
    if (too_quiet) on->thiskillfunc();
    try {
      conn->state = connect_step(conn);
    } catch (...) {
      std::exception_ptr error = std::current_exception();
      item.replySlot.fail(error);
      conn->state = NotConnected{error};
      return;
    }
    on = &std::get<Connected>(conn->state);
  }
  on->cf_stored(item);
  on->pending += 1;
}

void run_queue_worker(const std::shared_ptr<FastConnection>& conn, const BlockingQueue<ServerRequest>& requests) {
  for (;;) {
    ServerRequest item = requests.pop();
    if (is_withdrawn(item)) continue;
    try {
      std::lock_guard lock(conn->state_lock);
      hand_over(conn, item);
    } catch (...) {
      // The item must not wait for ever; the state is left as it was.
      item.replySlot.fail(std::current_exception());
    }
  }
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
  conn->clock = std::move(options.clock);
  conn->open_stream = options.open_stream ? std::move(options.open_stream)
                                          : [](const std::string& url) { return openTCPConnection(url); };
  conn->state = NotConnected{std::make_exception_ptr(LanternhopException::Internal("Not connected to server"))};
  auto server_connection = std::make_shared<ServerConnection>();
  BlockingQueue<ServerRequest> requests = server_connection->requests;
  fork_labelled("HTTPlow:connchan", [conn, requests] { run_queue_worker(conn, requests); });
  return server_connection;
}

}  // namespace lanternhop
