/*
 * A sleeper waits on changed_ until advance brings now_ to its deadline. wait_for_sleepers waits
 * on the same variable for the sleeper count, so a change to either notifies all waiters and lets
 * them check their own condition again.
 */
#include "support/manual_clock.h"

namespace lanternhop::testing {

ManualClock::ManualClock(std::chrono::system_clock::time_point start) : now_(start) {}

std::chrono::system_clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::sleep_for(std::chrono::microseconds duration) const {
  std::unique_lock lock(mutex_);
  // The deadline counts from the time at entry, so an earlier advance does not shorten the sleep;
  // a zero duration returns without waiting.
  auto deadline = now_ + duration;
  ++sleepers_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return now_ >= deadline; });
  --sleepers_;
  changed_.notify_all();
}

void ManualClock::advance(std::chrono::microseconds duration) {
  {
    std::lock_guard lock(mutex_);
    now_ += duration;
  }
  changed_.notify_all();
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

bool ManualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return sleepers_ == count; });
}

}  // namespace lanternhop::testing
