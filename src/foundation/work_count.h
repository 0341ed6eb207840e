// The work under way on one thing (a game session, the browser connections, the
// page-load records on their way to their database): each piece holds it while
// it lasts. The session table drops only a session that nobody holds, so that one
// session per key does work and stores state; the program's stop waits until the
// work it must finish lets go.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace lanternhop {

// Copies share the count. Thread-safe.
class WorkCount {
  struct Shared;

 public:
  // One piece of work; copies share it, and it ends when the last copy goes. A
  // default-made hold holds nothing.
  class Hold {
   public:
    Hold() = default;

   private:
    friend class WorkCount;
    struct Token;
    explicit Hold(std::shared_ptr<const Token> token) : token_(std::move(token)) {}
    std::shared_ptr<const Token> token_;
  };

  WorkCount();

  // A new piece of work. For a session, only the session table takes one on an
  // idle session (under its lock); any other taker already holds the session, so
  // an idle session gains work only through the table.
  Hold hold() const;
  bool idle() const;
  std::size_t count() const;
  // Waits until no piece of work is left or `deadline` passes; true when idle.
  bool wait_until_idle(std::chrono::steady_clock::time_point deadline) const;
  // Runs `whenIdle` each time the last hold goes, on the thread that lets go of it
  // and outside this object's lock. A last hold must therefore not be let go of
  // under a lock that `whenIdle` takes.
  void set_when_idle(std::function<void()> whenIdle) const;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace lanternhop
