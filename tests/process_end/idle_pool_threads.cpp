// Compiled into every executable that links the test support. Once the tests are
// over, the idle threads of fork_labelled's pool are ended and waited for, so that what
// they did, and their thread-exit clean-up (OpenSSL's per-thread state), is over
// before the process's own exit clean-up runs; the sanitizers then see no late access.
// The program itself ends with _Exit and runs no exit clean-up.
#include <gtest/gtest.h>

#include "foundation/thread_pool.h"

namespace {

class EndIdlePoolThreads : public ::testing::Environment {
 public:
  void TearDown() override { lanternhop::process_thread_pool().end_idle_threads(); }
};

[[maybe_unused]] ::testing::Environment* const kEndIdlePoolThreads =
    ::testing::AddGlobalTestEnvironment(new EndIdlePoolThreads);

}  // namespace
