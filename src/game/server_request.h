// The item queued on a session's game-server connection, its reply, and the queue
// itself with the worker that serves it while there is work. Both connection kinds
// (keep-alive and HTTP/1.0) serve the same items.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "foundation/one_shot.h"
#include "foundation/request_context.h"
#include "foundation/thread_starter.h"
#include "foundation/uri.h"
#include "game/http_message.h"

namespace lanternhop {

struct ServerReply {
  Uri replyUri;
  std::string replyBody;
  HeaderPairs replyHeaders;
  int replyStatus = 0;
  // Status, reason and headers; its body is empty, since replyBody holds it.
  HttpResponse replyResponse;
};

// Whether an item goes out to the server: decided once, either by the connection
// just before it writes the item or by the requester when it stops waiting.
enum class ItemFate { Written, Withdrawn };

struct ServerRequest {
  Uri requestUri;
  HttpRequest request;
  OneShot<ServerReply> replySlot;  // filled exactly once, with the reply or an error
  RefType requestContext;
  OneShot<ItemFate> fate{};
};

// How long a connection's worker waits for the next item before it ends. Longer
// than the keep-alive connection's 60 s of silence, after which its server
// connection is replaced anyway, so an ended worker costs only a thread start.
inline constexpr std::chrono::seconds kConnectionIdleLimit{120};

// The queue of a session's game-server connection: written by any number of
// requesters, read by the connection's worker. The worker is no thread for the whole
// run: an item starts it when none runs, and it ends once no item has been served
// (by it or by a requester's serveNow) for its idle limit and the connection has let
// go of what it holds, so idle sessions keep no threads. Without a worker (a test playing the connection) it is a
// plain queue. Copies share the queue. Thread-safe.
class ServerRequestQueue {
 public:
  struct Worker {
    std::string label;                                // its thread's label
    // One item, in queue order; may take what the item holds. Must not raise.
    std::function<void(ServerRequest&)> serve;
    // Asked on the worker's thread when the queue has stayed empty for the idle
    // limit: true once the connection holds nothing open any more (the worker then
    // ends), false to be asked again a little later. Empty: always true.
    std::function<bool()> release;
    // Optional. Serves the item at once on the requester's thread when that costs no
    // wait (the connection is open and writes without connecting): true when it did,
    // false to leave the item to the worker. Tried only while the worker runs and is
    // idle with nothing queued, so the queue order holds; saves the worker's wake-up.
    // May take what the item holds only when it returns true. Must not raise once it
    // has taken the item.
    std::function<bool(ServerRequest&)> serveNow;
    std::chrono::milliseconds idleLimit = kConnectionIdleLimit;
    ThreadStarter startThread;  // empty: fork_labelled
  };

  ServerRequestQueue();

  // The queue is served by `worker` from now on; items already queued start it.
  // Raises the starter's std::system_error when it cannot start.
  void serve_with(Worker worker) const;
  // Queues the item without waiting, starting the worker when none runs, or has the
  // worker's serveNow serve it on this thread. When the worker cannot start, the item
  // is not queued and the starter's std::system_error is raised.
  void push(ServerRequest item) const;
  // For a test that plays the connection.
  ServerRequest pop() const;
  std::optional<ServerRequest> pop_for(std::chrono::milliseconds timeout) const;
  std::size_t size() const;
  // From now on the worker ends as soon as the queue is empty (and the connection
  // lets go), also after later items: for a connection of a dropped session.
  void retire() const;
  // For the program's stop: the reply slot of every item pushed and not yet
  // answered fails with `error` now, and so does that of every item pushed from now
  // on, which is not queued. What the connection is still writing or reading runs
  // on unheard, so a request hung at the game holds up nobody.
  void abandon_all(std::exception_ptr error) const;
  bool worker_running() const;

 private:
  struct Shared;
  static void start_worker(const std::shared_ptr<Shared>& s);
  static void run_worker(const std::shared_ptr<Shared>& s);
  enum class ServeNow { NotTried, Served, Declined };
  ServeNow try_serve_now(ServerRequest& item) const;
  std::shared_ptr<Shared> shared_;
};

// What ConnectionType::serverConnection holds.
struct ServerConnection {
  ServerRequestQueue requests;
  // A new connection of the same kind to the same server, which connects only once
  // per item: for the stop's state stores, which must neither wait behind this
  // one's requests nor retry a server that refuses. Empty where a test plays the
  // connection.
  std::function<std::shared_ptr<ServerConnection>()> another;
};

// For the connection, right before it writes the item: true when it may write it,
// false when the requester has withdrawn it (whose slot then holds the requester's
// error; the connection fills nothing).
bool claim_for_writing(const ServerRequest& item);

// True once the requester has withdrawn the item.
bool is_withdrawn(const ServerRequest& item);

// For a requester that stops waiting: true when the item will never be written, and
// its reply slot then fails with `error`; false when the connection has already
// begun writing it, which then runs its course.
bool withdraw(const OneShot<ItemFate>& fate, const OneShot<ServerReply>& replySlot, std::exception_ptr error);

}  // namespace lanternhop
