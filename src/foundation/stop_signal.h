// A one-way stop request that a thread blocked in poll() can notice: raised once,
// never lowered, with a descriptor that turns readable when it is raised.
// Copies share the signal. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>

namespace lanternhop {

// Raised by work that gives up because the program's stop was asked for.
struct StopRequested : std::runtime_error {
  StopRequested() : std::runtime_error("the program is stopping") {}
};

class StopSignal {
 public:
  // Cheap: the wake-up descriptor is made only when first asked for.
  StopSignal();

  // Later raises change nothing; true for the raise that raised it.
  bool raise() const;
  bool raised() const;
  // Waits until raised or `deadline` passes; true when raised.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  // Readable from the first raise on; for poll() only, never read or closed by
  // users. Raises std::system_error when the descriptor cannot be made.
  int wake_fd() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace lanternhop
