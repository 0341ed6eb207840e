// The page queue: browser page requests waiting for the page worker, which serves
// one at a time, in queue order. Serving is a turn held under the queue's lock, not
// a thread of its own: a request that finds no page being served and none waiting
// is served at once on the thread that queues it, which is the page worker for that
// while, so the page's two thread hand-offs (to the worker and back) are saved.
// Every other request waits in the queue for the worker thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/fetched_page.h"
#include "foundation/request_context.h"
#include "foundation/work_count.h"
#include "foundation/uri.h"
#include "proxy/responses.h"

namespace lanternhop {

// A browser request waiting for its handler.
struct QueuedRequest {
  Uri uri;                               // after the leading-slash collapse
  std::optional<FormParams> formParams;  // the decoded body; nullopt for an empty one
  RefType context;                       // processingRefs still unset
  Responder responder;
  WorkCount::Hold sessionWork;         // holds the session until the request is done with
  // True once the request need not be served any more: it only fetches and its
  // browser has left. Empty: it is always served.
  std::function<bool()> abandoned;
};

// The page worker's label: its thread's, and a queuing thread's while it serves.
inline constexpr const char* kPageWorkerLabel = "lhn:mvseq";

// Copies share the queue. Thread-safe.
class PageQueue {
 public:
  // Serves one request; must not raise.
  using Server = std::function<void(QueuedRequest&)>;

  PageQueue();

  // Until serve_with: queues the request. After it: when no request is being served
  // and none waits, serves this one on the calling thread, named kPageWorkerLabel
  // meanwhile, and returns once it is served and the turn is given back; else queues
  // it for the worker thread and returns at once.
  void push(QueuedRequest item) const;

  // Sets the server and starts the worker thread kPageWorkerLabel, which serves the
  // queued requests in order whenever no other thread is serving. Called once.
  // Raises std::system_error when the thread cannot be started.
  void serve_with(Server server) const;

  // The first queued request, waiting at most `timeout` for one; for a queue without
  // a server.
  std::optional<QueuedRequest> pop_for(std::chrono::milliseconds timeout) const;
  std::size_t size() const;

 private:
  struct Shared {
    std::mutex lock;
    std::condition_variable ready;  // a request waits and no one serves
    std::deque<QueuedRequest> items;
    bool serving = false;
    Server server;
  };
  // Gives the serving turn back when the served request is done with, however it ends.
  struct TurnEnd {
    Shared& shared;
    ~TurnEnd();
  };
  static void run_worker(const std::shared_ptr<Shared>& shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace lanternhop
