// The work under way on one game session: its requests, queued or being served,
// the threads they start, and a state store that a change waits for. Each piece
// holds the session while it lasts, and the session table drops only a session
// that nobody holds, so that one session per key does work and stores state.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace lanternhop {

// Copies share the count. Thread-safe.
class SessionWork {
  struct Shared;

 public:
  // One piece of work; copies share it, and it ends when the last copy goes. A
  // default-made hold holds nothing.
  class Hold {
   public:
    Hold() = default;

   private:
    friend class SessionWork;
    struct Token;
    explicit Hold(std::shared_ptr<const Token> token) : token_(std::move(token)) {}
    std::shared_ptr<const Token> token_;
  };

  SessionWork();

  // A new piece of work. Only the session table takes one on an idle session (under
  // its lock); any other taker already holds the session, so an idle session gains
  // work only through the table.
  Hold hold() const;
  bool idle() const;
  // Runs `whenIdle` each time the last hold goes, on the thread that lets go of it
  // and outside this object's lock. A last hold must therefore not be let go of
  // under a lock that `whenIdle` takes.
  void set_when_idle(std::function<void()> whenIdle) const;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace lanternhop
