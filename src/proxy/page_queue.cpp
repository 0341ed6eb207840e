// The page queue and its serving turn; relies on fork_labelled for the worker thread.
#include "proxy/page_queue.h"

#include <utility>

#include "foundation/labelled_thread.h"
#include "foundation/step_label.h"

namespace lanternhop {

PageQueue::PageQueue() : shared_(std::make_shared<Shared>()) {}

void PageQueue::push(QueuedRequest item) const {
  Shared& shared = *shared_;
  {
    std::lock_guard lock(shared.lock);
    // A request behind waiting ones joins the back even when no turn is held, which keeps queue
    // order. During a turn the worker is not woken here; TurnEnd does that.
    if (!shared.server || shared.serving || !shared.items.empty()) {
      shared.items.push_back(std::move(item));
      if (!shared.serving) shared.ready.notify_one();
      return;
    }
    // Claimed under the lock but served outside it, so requests arriving meanwhile can queue
    // without blocking.
    shared.serving = true;
  }
  TurnEnd turn_end{shared};
  // The page worker shows as such wherever it runs.
  StepLabel name(kPageWorkerLabel);
  shared.server(item);
}

void PageQueue::serve_with(Server server) const {
  {
    std::lock_guard lock(shared_->lock);
    shared_->server = std::move(server);
  }
  try {
    // The worker owns a share of the state, which therefore outlives the last PageQueue copy.
    fork_labelled(kPageWorkerLabel, [shared = shared_] { run_worker(shared); });
  } catch (...) {
    // Without its worker the queue only queues, as before serve_with.
    std::lock_guard lock(shared_->lock);
    shared_->server = nullptr;
    throw;
  }
}

void PageQueue::run_worker(const std::shared_ptr<Shared>& shared) {
  for (;;) {
    std::optional<QueuedRequest> item;
    {
      std::unique_lock lock(shared->lock);
      // Both conditions are tested under the lock before sleeping, so a request queued during the
      // worker's own turn is found without a notification.
      shared->ready.wait(lock, [&] { return !shared->items.empty() && !shared->serving; });
      shared->serving = true;
      item.emplace(std::move(shared->items.front()));
      shared->items.pop_front();
    }
    // Declared after the item, so the turn is given back before the item is destroyed.
    TurnEnd turn_end{*shared};
    shared->server(*item);
  }
}

PageQueue::TurnEnd::~TurnEnd() {
  std::lock_guard lock(shared.lock);
  shared.serving = false;
  // Requests queued during the turn notified no one, so the worker would sleep on without this.
  if (!shared.items.empty()) shared.ready.notify_one();
}

std::optional<QueuedRequest> PageQueue::pop_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->lock);
  if (!shared_->ready.wait_for(lock, timeout, [&] { return !shared_->items.empty(); })) return std::nullopt;
  QueuedRequest item = std::move(shared_->items.front());
  shared_->items.pop_front();
  return item;
}

std::size_t PageQueue::size() const {
  std::lock_guard lock(shared_->lock);
  return shared_->items.size();
}

}  // namespace lanternhop
