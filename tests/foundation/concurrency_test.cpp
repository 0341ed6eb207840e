/*
 * Exercises the small tools that threads share: a slot filled once, a blocking queue, a shared
 * cell, labelled threads that report their errors, and the console log. The tests start real
 * threads and bring results back through atomics, slots or the captured console. Where the order
 * matters, they wait for a signal or a line instead of sleeping. The last test blocks the console
 * on purpose with a sink that does not return until it is released.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "foundation/blocking_queue.h"
#include "foundation/cell.h"
#include "foundation/console_log.h"
#include "foundation/labelled_thread.h"
#include "foundation/one_shot.h"
#include "support/console_capture.h"

namespace lanternhop {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleCapture;

TEST(OneShotTest, FirstFillWinsAndWakesEveryWaiter) {
  OneShot<int> slot;
  std::vector<std::thread> waiters;
  std::atomic<int> seen_sum{0};
  // Some waiters may start only after the slot is filled. They get the value all the same, so the
  // sum is 4 times 7, or 28, in any order of events.
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&] { seen_sum += slot.wait(); });
  EXPECT_TRUE(slot.fill(7));
  EXPECT_FALSE(slot.fill(8));
  // Once a value is in, an error can no longer replace it, so the wait at the end still gives 7.
  EXPECT_FALSE(slot.fail(std::make_exception_ptr(std::runtime_error("late"))));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(seen_sum.load(), 28);
  EXPECT_EQ(slot.wait(), 7);
}

TEST(OneShotTest, ErrorReachesEveryWaiter) {
  OneShot<int> slot;
  std::atomic<int> errors{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      // Caught inside the thread, because an exception leaving a thread function would end the
      // whole process.
      try {
        slot.wait();
      } catch (const LanternhopException& e) {
        if (e.text() == "Not logged in") ++errors;
      }
    });
  slot.fail(std::make_exception_ptr(LanternhopException::NotLoggedIn()));
  // Comes after the error and has no effect: all three waiters must still see the error and not
  // the value 1.
  slot.fill(1);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(errors.load(), 3);
}

TEST(BlockingQueueTest, KeepsOrderAcrossThreads) {
  BlockingQueue<int> queue;
  std::thread reader([&] {
    // A failed ASSERT leaves only this lambda, so the join below still returns. When the reader is
    // ahead of the writer, pop waits for the next value.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(queue.pop(), i);
  });
  for (int i = 0; i < 1000; ++i) queue.push(i);
  reader.join();
  EXPECT_EQ(queue.size(), 0u);
}

TEST(BlockingQueueTest, DrainTakesEverythingWaitingAndWaitsWhileEmpty) {
  BlockingQueue<int> queue;
  for (int i = 0; i < 3; ++i) queue.push(i);
  EXPECT_EQ(queue.drain(), (std::deque<int>{0, 1, 2}));
  EXPECT_EQ(queue.size(), 0u);

  OneShot<std::deque<int>> drained;
  // The slot carries the result out of the thread and, unlike a join, can be waited on with a time
  // limit.
  std::thread reader([&] { drained.fill(queue.drain()); });
  // Drain must still be blocked after 20 ms; the push below is what lets it return.
  EXPECT_FALSE(drained.wait_for(std::chrono::milliseconds(20)).has_value()) << "an empty queue gave something";
  queue.push(7);
  EXPECT_EQ(drained.wait(), std::deque<int>{7});
  reader.join();
}

TEST(CellTest, CopiesShareTheValue) {
  Cell<int> a(1);
  Cell<int> b = a;
  b.set(5);
  EXPECT_EQ(a.get(), 5);
  // Update gives back the new value, 5 + 1, and the copy b sees it too.
  EXPECT_EQ(a.update([](int v) { return v + 1; }), 6);
  EXPECT_EQ(b.get(), 6);
}

TEST(LabelledThreadTest, EachFailingThreadWritesOneWarningLine) {
  ConsoleCapture capture;
  const char* labels[] = {"proxy:process", "HTTP:load_api_status_to_mv", "lhn:mvchattry"};
  for (int round = 0; round < 2; ++round) {
    // The second round runs on threads whose earlier tasks failed.
    for (const char* label : labels) fork_labelled(label, [] { throw LanternhopException::NotLoggedIn(); });
    // The threads are not joined, so waiting for each line is the only sign that its task has
    // failed and been reported.
    for (const char* label : labels)
      EXPECT_TRUE(capture.wait_for_line(std::string("WARNING: ") + label + " exception: Not logged in"));
    for (const char* label : labels) {
      std::string line = std::string("WARNING: ") + label + " exception: Not logged in";
      auto lines = capture.lines();
      EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << label;
    }
    // Without this the second round would find the first round's lines at once and count two of
    // each.
    capture.clear();
  }
}

TEST(LabelledThreadTest, ErrorLinesMaskSecrets) {
  ConsoleCapture capture;
  Uri received = parse_uri_ref("http://h.example/login.php");
  // The mask is eight stars whatever the length: the eight characters here and the three of "abc"
  // in the last test both give the same. The other parameter stays readable.
  fork_labelled("proxy:process", [received] {
    throw LanternhopException::UrlMismatch("/inv_use.php?pwd=0123abcd&which=3", received);
  });
  EXPECT_TRUE(capture.wait_for_line(
      "WARNING: proxy:process exception: Error loading URL: /inv_use.php?pwd=********&which=3, received: "
      "http://h.example/login.php"));
}

TEST(LabelledThreadTest, LogAndRethrow) {
  ConsoleCapture capture;
  EXPECT_EQ(log_and_rethrow("label", [] { return 3; }), 3);
  EXPECT_TRUE(capture.lines().empty());
  try {
    // The return type is spelled out because a body that only throws would be deduced as void, not
    // int.
    log_and_rethrow("writelog", []() -> int { throw LanternhopException::Internal("x"); });
    FAIL() << "expected the error again";
  } catch (const LanternhopException& e) {
    EXPECT_EQ(e.which(), LanternhopException::Case::InternalError);
  }
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"DEBUG: writelog exception: Internal error: x"});
}

TEST(ConsoleLogTest, LevelPrefixes) {
  ConsoleCapture capture;
  log_info("");
  log_debug("d");
  log_warning("w");
  log_error("e\nsecond");
  // A line break inside a text does not start a new entry, and the prefix is written only once.
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"INFO: ", "DEBUG: d", "WARNING: w", "ERROR: e\nsecond"}));
}

// A console nobody reads: its sink never returns until released.
OneShot<bool>& stuck_entered = *new OneShot<bool>;
// Both slots are allocated and never deleted, so a thread still inside the sink cannot find them
// destroyed at exit. They can be filled only once, so the sink blocks only until the first
// release.
OneShot<bool>& stuck_released = *new OneShot<bool>;

void stuck_sink(const std::string&) {
  stuck_entered.fill(true);
  stuck_released.wait();
}

// The signal reader's line: what comes before it is done and the line dropped while
// the console is stuck, and it is written once the console is free.
TEST(ConsoleLogTest, ALineThatMustNotWaitIsDroppedWhileTheConsoleIsStuckButWhatComesFirstIsDone) {
  set_console_sink(&stuck_sink);
  std::thread stuck([] { log_info("a line nobody takes"); });
  // Makes sure the other thread is inside the sink and holds the console. Without it the write
  // below might get there first and succeed.
  stuck_entered.wait();
  bool first = false;
  // With a wait of 0 ms the call gives up at once and returns false, but it still runs the
  // function passed to it.
  EXPECT_FALSE(write_console_line_unheld("INFO: Stopping for SIGTERM", 0ms, [&] { first = true; }));
  EXPECT_TRUE(first) << "the stop is raised whatever the console does";
  EXPECT_FALSE(console_takes_line_within(0ms)) << "so a line whose text may wait is not even made";
  // Has to come before the join, which would otherwise wait for ever.
  stuck_released.fill(true);
  stuck.join();

  ConsoleCapture console;
  EXPECT_TRUE(console_takes_line_within(0ms));
  EXPECT_TRUE(write_console_line_unheld("WARNING: pwd=abc", 0ms));
  EXPECT_EQ(console.lines(), std::vector<std::string>{"WARNING: pwd=********"}) << "masked as every line";
}

}  // namespace
}  // namespace lanternhop
