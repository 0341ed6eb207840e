// The count of a session's work and the call when it ends.
#include "foundation/session_work.h"

#include <mutex>
#include <utility>

namespace lanternhop {

// Owned jointly by every SessionWork copy and every token, so a hold may outlive the SessionWork
// that gave it out.
struct SessionWork::Shared {
  std::mutex lock;
  std::size_t holds = 0;
  std::function<void()> whenIdle;
};

struct SessionWork::Hold::Token {
  explicit Token(std::shared_ptr<Shared> s) : shared(std::move(s)) {
    std::lock_guard guard(shared->lock);
    ++shared->holds;
  }
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  ~Token() {
    std::function<void()> whenIdle;
    {
      std::lock_guard guard(shared->lock);
      // The callback is copied under the lock but called after it: the mutex is not recursive, so
      // a `whenIdle` that asks idle() or takes a new hold would otherwise deadlock. The token's
      // own `shared` keeps the state alive during the call.
      if (--shared->holds == 0) whenIdle = shared->whenIdle;
    }
    if (whenIdle) whenIdle();
  }
  const std::shared_ptr<Shared> shared;
};

SessionWork::SessionWork() : shared_(std::make_shared<Shared>()) {}

SessionWork::Hold SessionWork::hold() const { return Hold(std::make_shared<const Hold::Token>(shared_)); }

bool SessionWork::idle() const {
  std::lock_guard guard(shared_->lock);
  return shared_->holds == 0;
}

void SessionWork::set_when_idle(std::function<void()> whenIdle) const {
  std::lock_guard guard(shared_->lock);
  shared_->whenIdle = std::move(whenIdle);
}

}  // namespace lanternhop
