// ThreadPool on std::thread. Each thread has its own wake-up slot, and an idle thread is
// handed one task directly, so no two tasks ever share a thread at once and no task
// waits in a queue. The idle list is a stack: the thread idle the shortest time is
// reused first, so under a steady load the spare threads grow old and end; only an
// idle thread that still carries the task's name goes before it, since renaming a
// thread is a system call at each start and each return to idle.
#include "foundation/thread_pool.h"

#include <errno.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace lanternhop {
namespace {

// Linux keeps 15 bytes of a thread's name.
constexpr std::size_t kThreadNameBytes = 15;

// What an unnamed thread of the process shows.
const std::string& idle_thread_name() {
  static const std::string name = std::string(program_invocation_short_name).substr(0, kThreadNameBytes);
  return name;
}

void name_this_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.c_str()); }

// Set by the running task through end_this_thread_after_task.
thread_local bool endAfterTask = false;

struct Worker {
  std::condition_variable wake;
  std::function<void()> task;
  std::string name;   // of the task handed over
  std::string shown;  // the name the thread carries now, as far as start can tell
  bool has_task = false;
  bool ended = false;  // told to end by end_idle_threads, which joins it
  std::thread thread;  // set by start before the worker can reach its end
};

}  // namespace

std::string thread_name_for(std::string_view label) {
  if (label.size() > kThreadNameBytes) {
    // "HTTP:load_api_status_to_mv": the part after the prefix tells the tasks apart.
    std::size_t colon = label.rfind(':');
    if (colon != std::string_view::npos && colon + 1 < label.size()) label.remove_prefix(colon + 1);
  }
  return std::string(label.substr(0, kThreadNameBytes));
}

struct ThreadPool::Shared {
  Shared(std::chrono::milliseconds lifetime, std::chrono::milliseconds nameDelay)
      : idleLifetime(lifetime), idleNameDelay(nameDelay) {}

  const std::chrono::milliseconds idleLifetime;
  const std::chrono::milliseconds idleNameDelay;
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<Worker>> idle;  // the most recently idle last
  std::size_t threads = 0;
  std::size_t created = 0;
  bool closing = false;

  static void run_worker(std::shared_ptr<Shared> shared, std::shared_ptr<Worker> worker) {
    Worker& self = *worker;
    std::string shown;  // the thread's name as this thread set it
    for (;;) {
      if (shown != self.name) {
        name_this_thread(self.name);
        shown = self.name;
      }
      self.task();
      self.task = nullptr;
      const bool ending = std::exchange(endAfterTask, false);
      if (!ending && shared->idleNameDelay.count() == 0) {
        name_this_thread(idle_thread_name());
        shown = idle_thread_name();
      }
      std::unique_lock lock(shared->mutex);
      self.has_task = false;
      self.shown = shown;
      if (!shared->closing && !ending) {
        shared->idle.push_back(worker);
        if (!wait_while_idle(*shared, self, lock, shown)) continue;
        if (!self.ended) shared->idle.erase(std::find(shared->idle.begin(), shared->idle.end(), worker));
      }
      --shared->threads;
      // Nobody joins a thread that ends on its own.
      if (self.thread.joinable()) self.thread.detach();
      return;
    }
  }

  // Waits, idle, for a task (false) or for the end of the thread's lifetime, its being
  // ended or the pool's closing (true). A task handed over wins over the others. Once
  // idle for the name delay, the thread takes the process's name.
  static bool wait_while_idle(Shared& shared, Worker& self, std::unique_lock<std::mutex>& lock, std::string& shown) {
    auto woken = [&] { return self.has_task || self.ended || shared.closing; };
    auto end = std::chrono::steady_clock::now() + shared.idleLifetime;
    bool renames = shared.idleNameDelay.count() > 0 && shared.idleNameDelay < shared.idleLifetime;
    if (renames && !self.wake.wait_for(lock, shared.idleNameDelay, woken)) {
      // Renamed outside the lock: start may hand this thread a task meanwhile, and the
      // task's own name is then set again before it runs.
      lock.unlock();
      name_this_thread(idle_thread_name());
      lock.lock();
      shown = idle_thread_name();
      self.shown = shown;
    }
    self.wake.wait_until(lock, end, woken);
    return !self.has_task;
  }
};

ThreadPool::ThreadPool(std::chrono::milliseconds idleLifetime, std::chrono::milliseconds idleNameDelay)
    : shared_(std::make_shared<Shared>(idleLifetime, idleNameDelay)) {}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closing = true;
  }
  end_idle_threads();
}

void ThreadPool::start(const std::string& label, std::function<void()> task) {
  std::string name = thread_name_for(label);
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->idle.empty()) {
      auto& idle = shared_->idle;
      auto same_name = std::find_if(idle.rbegin(), idle.rend(), [&](const auto& w) { return w->shown == name; });
      auto taken = same_name != idle.rend() ? std::prev(same_name.base()) : std::prev(idle.end());
      worker = std::move(*taken);
      idle.erase(taken);
      worker->task = std::move(task);
      worker->name = std::move(name);
      worker->has_task = true;
    }
  }
  if (worker) {
    // Outside the lock, so the worker does not wake only to wait for it; the shared
    // pointer keeps the wake-up slot alive should the worker be done before this.
    worker->wake.notify_one();
    return;
  }
  worker = std::make_shared<Worker>();
  worker->task = std::move(task);
  worker->name = std::move(name);
  worker->has_task = true;
  // Started under the lock, so the worker finds its handle set when it next takes the lock.
  std::lock_guard lock(shared_->mutex);
  worker->thread = std::thread(&Shared::run_worker, shared_, worker);
  ++shared_->threads;
  ++shared_->created;
}

void ThreadPool::end_idle_threads() {
  std::vector<std::thread> ending;
  {
    std::lock_guard lock(shared_->mutex);
    for (const auto& worker : shared_->idle) {
      worker->ended = true;
      ending.push_back(std::move(worker->thread));
      worker->wake.notify_one();
    }
    shared_->idle.clear();
  }
  for (std::thread& thread : ending) thread.join();
}

void ThreadPool::end_this_thread_after_task() { endAfterTask = true; }

ThreadPool::Counts ThreadPool::counts() const {
  std::lock_guard lock(shared_->mutex);
  return Counts{shared_->threads, shared_->idle.size(), shared_->created};
}

ThreadPool& process_thread_pool() {
  static ThreadPool* pool = new ThreadPool(std::chrono::minutes(1), std::chrono::milliseconds(100));
  return *pool;
}

}  // namespace lanternhop
