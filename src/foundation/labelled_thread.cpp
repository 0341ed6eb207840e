/*
 * Runs an action on a pool thread and turns an exception that escapes it into a masked warning. A
 * start that fails is logged and raised again in the caller. A replaceable predicate can force
 * that failure, which then takes the same path as a real one.
 */
#include "foundation/labelled_thread.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "foundation/thread_pool.h"

namespace lanternhop {
namespace {

struct StartRefusal {
  std::atomic<bool> set{false};
  std::mutex lock;
  std::function<bool(const std::string&)> refuse;
};

// Never destroyed: threads may start while the process ends.
StartRefusal& startRefusal = *new StartRefusal;

bool refused(const std::string& label) {
  if (!startRefusal.set.load(std::memory_order_acquire)) return false;
  std::lock_guard guard(startRefusal.lock);
  // Tested again under the lock, since the predicate may have been emptied after the flag was
  // read. It runs with the lock held, so it must not call refuse_thread_starts.
  return startRefusal.refuse && startRefusal.refuse(label);
}

}  // namespace

void fork_labelled(const std::string& label, std::function<void()> action) {
  try {
    if (refused(label)) throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
    process_thread_pool().start(label, [label, action = std::move(action)] {
      try {
        action();
      } catch (...) {
        log_warning(mask_secrets(label + " exception: " + error_text(std::current_exception())));
      }
    });
  } catch (const std::system_error& error) {
    log_warning(label + ": no thread could be started: " + error_text(error));
    throw;
  }
}

void refuse_thread_starts(std::function<bool(const std::string& label)> refuse) {
  std::lock_guard guard(startRefusal.lock);
  // Stored before the move below, which leaves `refuse` unspecified.
  startRefusal.set.store(static_cast<bool>(refuse), std::memory_order_release);
  startRefusal.refuse = std::move(refuse);
}

void end_thread_with_action() { ThreadPool::end_this_thread_after_task(); }

}  // namespace lanternhop
