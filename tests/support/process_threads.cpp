/*
 * Counts threads by listing /proc/self/task, which has one entry per thread of the process, the
 * calling thread included.
 */
#include "support/process_threads.h"

#include <filesystem>
#include <fstream>

#include "foundation/thread_pool.h"

namespace lanternhop::testing {

std::size_t working_thread_count() {
  std::size_t idle = process_thread_pool().counts().idle;
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  // The idle count was read before the listing, so threads may have ended in between; with 3 idle
  // and 2 listed the unsigned difference would wrap, and the result is 0 instead.
  return count > idle ? count - idle : 0;
}

std::size_t threads_named(const std::string& name) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string shown;
    // A thread that ends meanwhile leaves an empty read.
    if (std::getline(comm, shown) && shown == name) ++count;
  }
  return count;
}

}  // namespace lanternhop::testing
