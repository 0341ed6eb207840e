// The count of work under way, the call when it ends, and the wait for its end.
#include "foundation/work_count.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace lanternhop {

// Owned jointly by the WorkCount and its tokens, so a hold may outlive the WorkCount it came from.
struct WorkCount::Shared {
  std::mutex lock;
  std::condition_variable ended;  // the last hold went
  std::size_t holds = 0;
  std::function<void()> whenIdle;
};

// Stands for exactly one unit of the count. Copies of a Hold share one token through their
// pointer, so the count moves only when the token is made and destroyed.
struct WorkCount::Hold::Token {
  explicit Token(std::shared_ptr<Shared> s) : shared(std::move(s)) {
    std::lock_guard guard(shared->lock);
    ++shared->holds;
  }
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  ~Token() {
    std::function<void()> whenIdle;
    bool last = false;
    {
      std::lock_guard guard(shared->lock);
      last = --shared->holds == 0;
      // Copied under the lock but called after it is released, so the callback may use this
      // WorkCount without deadlock. New work may have begun by the time it runs. It must not
      // throw, since an exception leaving a destructor ends the program.
      if (last) whenIdle = shared->whenIdle;
    }
    if (!last) return;
    shared->ended.notify_all();
    if (whenIdle) whenIdle();
  }
  const std::shared_ptr<Shared> shared;
};

WorkCount::WorkCount() : shared_(std::make_shared<Shared>()) {}

WorkCount::Hold WorkCount::hold() const { return Hold(std::make_shared<const Hold::Token>(shared_)); }

bool WorkCount::idle() const { return count() == 0; }

std::size_t WorkCount::count() const {
  std::lock_guard guard(shared_->lock);
  return shared_->holds;
}

bool WorkCount::wait_until_idle(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock guard(shared_->lock);
  // The count is tested before any waiting, so an idle object returns true even when the deadline
  // has already passed.
  return shared_->ended.wait_until(guard, deadline, [&] { return shared_->holds == 0; });
}

// Setting it on an object that is already idle does not run it; the next fall to zero does.
void WorkCount::set_when_idle(std::function<void()> whenIdle) const {
  std::lock_guard guard(shared_->lock);
  shared_->whenIdle = std::move(whenIdle);
}

}  // namespace lanternhop
