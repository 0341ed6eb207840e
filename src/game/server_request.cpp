// The one decision between a connection and a requester over an item: the first fill
// of the item's fate slot wins, so writing and withdrawing can never both happen.
// And the connection's queue with its on-demand worker.
#include "game/server_request.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "foundation/labelled_thread.h"

namespace lanternhop {

bool claim_for_writing(const ServerRequest& item) {
  item.fate.fill(ItemFate::Written);
  return item.fate.wait() == ItemFate::Written;
}

bool is_withdrawn(const ServerRequest& item) {
  return item.fate.is_filled() && item.fate.wait() == ItemFate::Withdrawn;
}

bool withdraw(const OneShot<ItemFate>& fate, const OneShot<ServerReply>& replySlot, std::exception_ptr error) {
  if (!fate.fill(ItemFate::Withdrawn)) return fate.wait() == ItemFate::Withdrawn;
  replySlot.fail(std::move(error));
  return true;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// How soon a connection that still held something open is asked again.
constexpr std::chrono::seconds kReleaseRetry{1};

}  // namespace

// Invariant: while no worker runs, the queue is empty unless there is no worker at
// all; a worker leaves only with the lock held and the queue empty. At most one
// item is being served at a time, by the worker (workerServing) or by a requester
// (requesterServing); the worker takes no item during a requester's turn, and does
// not end during one.
struct ServerRequestQueue::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<ServerRequest> items;
  std::optional<Worker> worker;
  std::chrono::milliseconds idleLimit{0};
  bool retired = false;
  bool running = false;
  bool workerServing = false;
  bool requesterServing = false;
  // The worker waits for a requester's turn to end; the end then wakes it.
  bool workerAwaitsTurn = false;
  // The end of the last item served, by the worker or a requester, or the worker's
  // start: its idle limit counts from there.
  SteadyClock::time_point lastWork;
  // The reply slots of the items pushed, until they are answered or gone.
  std::vector<OneShot<ServerReply>::Weak> unanswered;
  // Set once abandon_all ran: every item fails with it.
  std::exception_ptr abandoned;
};

// Under the lock.
void ServerRequestQueue::start_worker(const std::shared_ptr<Shared>& s) {
  if (!s->worker || s->running || s->items.empty()) return;
  const ThreadStarter& start = s->worker->startThread;
  std::function<void()> work = [s] { run_worker(s); };
  if (start)
    start(s->worker->label, std::move(work));
  else
    fork_labelled(s->worker->label, std::move(work));
  s->running = true;
  s->lastWork = SteadyClock::now();
}

void ServerRequestQueue::run_worker(const std::shared_ptr<Shared>& s) {
  std::unique_lock lock(s->mutex);
  for (;;) {
    if (s->requesterServing) {
      s->workerAwaitsTurn = true;
      s->changed.wait(lock);
      s->workerAwaitsTurn = false;
      continue;
    }
    if (!s->items.empty()) {
      std::optional<ServerRequest> item(std::move(s->items.front()));
      s->items.pop_front();
      s->workerServing = true;
      lock.unlock();
      s->worker->serve(*item);
      // Let go of the item before the lock is taken again: its context may hold the
      // last reference to a whole session.
      item.reset();
      lock.lock();
      s->workerServing = false;
      s->lastWork = SteadyClock::now();
      continue;
    }
    // The limit is read on every wake-up: a retirement shortens it, and a
    // requester's turn moves lastWork on without waking the worker.
    if (SteadyClock::now() < s->lastWork + s->idleLimit) {
      s->changed.wait_until(lock, s->lastWork + s->idleLimit);
      continue;
    }
    lock.unlock();
    const bool released = !s->worker->release || s->worker->release();
    lock.lock();
    if (!s->items.empty() || s->requesterServing) continue;
    if (released) {
      s->running = false;
      end_thread_with_action();
      return;
    }
    s->changed.wait_for(lock, kReleaseRetry);
  }
}

ServerRequestQueue::ServerRequestQueue() : shared_(std::make_shared<Shared>()) {}

void ServerRequestQueue::serve_with(Worker worker) const {
  std::lock_guard lock(shared_->mutex);
  shared_->idleLimit = shared_->retired ? std::chrono::milliseconds(0) : worker.idleLimit;
  shared_->worker = std::move(worker);
  start_worker(shared_);
}

// Declined: the requester still holds the turn, which push ends.
ServerRequestQueue::ServeNow ServerRequestQueue::try_serve_now(ServerRequest& item) const {
  Shared& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    if (!s.worker || !s.worker->serveNow || !s.running || s.workerServing || s.requesterServing ||
        !s.items.empty())
      return ServeNow::NotTried;
    s.requesterServing = true;
  }
  bool served = false;
  try {
    served = s.worker->serveNow(item);
  } catch (...) {
    // It raised before taking the item: left to the worker, whose serving reports
    // every failure to the requester.
  }
  if (!served) return ServeNow::Declined;
  bool wake;
  {
    std::lock_guard lock(s.mutex);
    s.requesterServing = false;
    s.lastWork = SteadyClock::now();
    wake = !s.items.empty() || s.workerAwaitsTurn;
  }
  // The worker needs the turn's end only for what was queued meanwhile, or when it
  // waits for the end to go idle; waking it otherwise would cost the very hand-off
  // the turn saves.
  if (wake) s.changed.notify_all();
  return ServeNow::Served;
}

void ServerRequestQueue::push(ServerRequest item) const {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->abandoned) {
      item.replySlot.fail(shared_->abandoned);
      return;
    }
    std::erase_if(shared_->unanswered, [](const OneShot<ServerReply>::Weak& slot) { return slot.settled(); });
    shared_->unanswered.push_back(item.replySlot.weak());
  }
  const ServeNow now = try_serve_now(item);
  if (now == ServeNow::Served) return;
  {
    std::lock_guard lock(shared_->mutex);
    // A declined turn ends here, with its item first in line.
    if (now == ServeNow::Declined) shared_->requesterServing = false;
    if (shared_->abandoned) {
      item.replySlot.fail(shared_->abandoned);
    } else {
      shared_->items.push_back(std::move(item));
      try {
        start_worker(shared_);
      } catch (...) {
        // Nobody will serve it: the requester hears of that instead of waiting.
        shared_->items.pop_back();
        throw;
      }
    }
  }
  shared_->changed.notify_all();
}

ServerRequest ServerRequestQueue::pop() const {
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait(lock, [&] { return !shared_->items.empty(); });
  ServerRequest item = std::move(shared_->items.front());
  shared_->items.pop_front();
  return item;
}

std::optional<ServerRequest> ServerRequestQueue::pop_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  if (!shared_->changed.wait_for(lock, timeout, [&] { return !shared_->items.empty(); })) return std::nullopt;
  ServerRequest item = std::move(shared_->items.front());
  shared_->items.pop_front();
  return item;
}

std::size_t ServerRequestQueue::size() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->items.size();
}

void ServerRequestQueue::retire() const {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->retired = true;
    shared_->idleLimit = std::chrono::milliseconds(0);
  }
  shared_->changed.notify_all();
}

void ServerRequestQueue::abandon_all(std::exception_ptr error) const {
  std::deque<ServerRequest> queued;
  std::vector<OneShot<ServerReply>::Weak> unanswered;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->abandoned) shared_->abandoned = error;
    queued.swap(shared_->items);
    unanswered.swap(shared_->unanswered);
  }
  shared_->changed.notify_all();
  for (const ServerRequest& item : queued) item.replySlot.fail(error);
  for (const OneShot<ServerReply>::Weak& slot : unanswered) slot.fail(error);
}

bool ServerRequestQueue::worker_running() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running;
}

}  // namespace lanternhop
