// The console's line for a thread it must never hold: dropped while the console is
// stuck, without even being made, and written as soon as it is free.
#include "foundation/console_log.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/one_shot.h"
#include "support/console_capture.h"

namespace lanternhop {
namespace {

using namespace std::chrono_literals;

// A console nobody reads: its sink never returns until released.
OneShot<bool>& stuck_entered = *new OneShot<bool>;
OneShot<bool>& stuck_released = *new OneShot<bool>;

void stuck_sink(const std::string&) {
  stuck_entered.fill(true);
  stuck_released.wait();
}

TEST(ConsoleLogTest, ALineThatMustNotWaitIsDroppedUnmadeWhileTheConsoleIsStuck) {
  set_console_sink(&stuck_sink);
  std::thread stuck([] { log_info("a line nobody takes"); });
  stuck_entered.wait();
  bool made = false;
  EXPECT_FALSE(write_console_line_unheld(
      [&] {
        made = true;
        return std::string("INFO: Stopping for SIGTERM");
      },
      0ms));
  EXPECT_FALSE(made) << "its text may read what the stuck thread holds";
  stuck_released.fill(true);
  stuck.join();

  testing::ConsoleCapture console;
  EXPECT_TRUE(write_console_line_unheld([] { return std::string("WARNING: pwd=abc"); }, 0ms));
  EXPECT_EQ(console.lines(), std::vector<std::string>{"WARNING: pwd=********"}) << "masked as every line";
}

}  // namespace
}  // namespace lanternhop
