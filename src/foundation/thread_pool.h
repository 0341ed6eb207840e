// Threads kept for reuse by tasks that each need a thread of their own. A task never
// waits for another task's thread: it goes to an idle thread when there is one, else to
// a new one. A thread that stays idle for the pool's idle lifetime ends. What a task
// leaves in its thread's own state (thread_local values, OpenSSL's error queue, a
// locale set with uselocale) is seen by the next task on that thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace lanternhop {

class ThreadPool {
 public:
  struct Counts {
    std::size_t threads = 0;  // alive, running a task or idle
    std::size_t idle = 0;
    std::size_t created = 0;  // started over the pool's life
  };

  // An idle thread ends after `idleLifetime`; it keeps its last task's name for
  // `idleNameDelay` (none: it takes the process's name at once), so a task with the
  // same label that comes meanwhile finds the name already set.
  explicit ThreadPool(std::chrono::milliseconds idleLifetime,
                      std::chrono::milliseconds idleNameDelay = std::chrono::milliseconds(0));
  // Ends the idle threads as end_idle_threads does; a running task finishes and its
  // thread then ends, unwaited.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Starts `task` at once on a thread that runs nothing else meanwhile, named after
  // `label` while it runs (its first 15 bytes, or for a longer "prefix:name" the first
  // 15 of "name") and after the process once idle for the name delay. The task's captures are destroyed on
  // that thread when it returns. `task` must not raise: an error leaving it ends the
  // process, as for any thread. Raises std::system_error when no thread can be started;
  // the task is then dropped unrun. Thread-safe.
  void start(const std::string& label, std::function<void()> task);

  // Ends the threads idle now and returns once they have exited, their thread-exit
  // clean-up (OpenSSL's per-thread state, say) done; later tasks start new threads.
  // Thread-safe.
  void end_idle_threads();

  Counts counts() const;

  // Called by a task on its pool's thread: the thread ends once the task returns
  // instead of waiting idle for another. For a long-lived worker ending after an
  // idle while of its own, whose thread would only idle on. Changes nothing on a
  // thread no pool started.
  static void end_this_thread_after_task();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The name a thread carries for a task labelled `label`: its first 15 bytes (Linux
// keeps no more), or for a longer "prefix:name" the first 15 of "name", which tells
// such tasks apart.
std::string thread_name_for(std::string_view label);

// The pool behind fork_labelled: idle threads end after a minute and keep their last
// task's name for 100 ms. Never destroyed, so threads may outlive main (the program
// ends with _Exit). Thread-safe.
ThreadPool& process_thread_pool();

}  // namespace lanternhop
