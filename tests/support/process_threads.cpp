#include "support/process_threads.h"

#include <filesystem>

namespace lanternhop::testing {

std::size_t process_thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

}  // namespace lanternhop::testing
