// A one-way stop request that a thread blocked in poll() can notice: raised once,
// never lowered, with a descriptor that turns readable when it is raised.
// Copies share the signal. Thread-safe.
#pragma once

#include <memory>

#include "foundation/one_shot.h"

namespace lanternhop {

class StopSignal {
 public:
  // Raises std::system_error when the wake-up descriptor cannot be made.
  StopSignal();

  // Later raises change nothing.
  void raise() const;
  bool raised() const;
  // Readable from the first raise on; for poll() only, never read or closed by users.
  int wake_fd() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace lanternhop
