// The threads of the test process, counted from /proc/self/task, for tests that show
// that work which has ended leaves no thread behind. Relies on Linux.
#pragma once

#include <cstddef>

namespace lanternhop::testing {

std::size_t process_thread_count();

}  // namespace lanternhop::testing
