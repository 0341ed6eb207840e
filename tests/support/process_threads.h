// The threads of the test process that are at work, for tests that show that work
// which has ended leaves no thread behind. Relies on Linux.
#pragma once

#include <cstddef>
#include <string>

namespace lanternhop::testing {

// The threads in /proc/self/task, less the idle ones that fork_labelled's pool keeps
// for reuse. A thread between two tasks, or ending after its idle while, may count as
// at work for a moment: poll (eventually) rather than read it once.
std::size_t working_thread_count();

// The threads of the test process that carry this name now (Linux keeps 15 bytes of it).
std::size_t threads_named(const std::string& name);

}  // namespace lanternhop::testing
