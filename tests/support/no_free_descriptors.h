// A test process that has used up its descriptors, as a flood of connections
// leaves the program: every new socket or file fails with EMFILE while it lasts.
// Relies on Linux giving out the lowest free descriptor number.
#pragma once

#include <sys/resource.h>

namespace lanternhop::testing {

// Lowers the process's soft limit of open descriptors to the lowest free descriptor
// number, so no new one can be had; the old limit comes back when it goes. Every
// thread of the process meets the shortage meanwhile, and a descriptor closed
// below the limit is free again: make it while the test's other threads are still.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors();
  ~NoFreeDescriptors();
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

 private:
  rlimit saved_{};
};

}  // namespace lanternhop::testing
