/*
 * Checks the wrappers that time a section of code and report its failure. log_timing raises the
 * depth of a context while its action runs, returns the action's result, and queues a line whose
 * colons count the sections already open when it began. A section that throws announces itself on
 * the console, queues no line, restores the depth and passes the exception on. log_http announces
 * failures, and log_timing_disabled just runs the action. As lines are queued when a section ends,
 * inner sections come before the ones around them.
 */
#include "foundation/timing_log.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/lanternhop_exception.h"
#include "log_test_fixture.h"
#include "support/console_capture.h"

namespace lanternhop {
namespace {

using testing::ConsoleCapture;

class TimingLogTest : public testing::LogFixture {};

struct TimingLine {
  // One colon for each section that was already open; empty for an outermost one.
  std::string colons;
  std::string label;
};

// Checks the fixed parts of a timing line and returns its variable ones.
TimingLine parse_timing_line(const std::string& line) {
  TimingLine parsed;
  EXPECT_EQ(line.substr(0, 3), "  [") << line;
  // Three characters of opening and 35 of padded time put the separating space at 38 and the
  // colons from 39 on.
  std::string time_field = line.substr(3, 35);
  std::string time = time_field.substr(0, time_field.find_last_not_of(' ') + 1);
  EXPECT_TRUE(testing::is_utc_time_text(time)) << line;
  EXPECT_EQ(line[38], ' ') << line;
  std::size_t close = line.find("<] ", 39);
  EXPECT_NE(close, std::string::npos) << line;
  parsed.colons = line.substr(39, close - 39);
  // Searched from the end, so a parenthesis inside the label does not end it early.
  std::size_t open_paren = line.rfind(" (");
  // The label starts after the three characters of the closing mark and runs up to the space
  // before the parenthesis.
  parsed.label = line.substr(close + 3, open_paren - close - 3);
  std::string duration = line.substr(open_paren + 2);
  EXPECT_EQ(duration.size(), 10u) << "seven characters and \"ms)\": " << line;
  EXPECT_EQ(duration.substr(duration.size() - 3), "ms)") << line;
  // Five places from the end, past one decimal digit and the closing ms), is the decimal point.
  EXPECT_EQ(duration[duration.size() - 5], '.') << line;
  return parsed;
}

TEST_F(TimingLogTest, NestedSectionsShowTheirDepthInnerFirst) {
  RefType ref = page_context();
  // Depths are 0, 1 and 2 from outer to inner, so the first line written has two colons and the
  // last none. The 7 passes out through three wrappers.
  int result = log_timing(ref, "outer", [&] {
    return log_timing(ref, "middle", [&] { return log_timing(ref, "inner", [] { return 7; }); });
  });
  EXPECT_EQ(result, 7);
  EXPECT_EQ(refTimingDepth(ref).get(), 0);
  drain_log_queue();

  auto written = lines("timing-log.txt");
  ASSERT_EQ(written.size(), 3u);
  TimingLine inner = parse_timing_line(written[0]), middle = parse_timing_line(written[1]),
             outer = parse_timing_line(written[2]);
  EXPECT_EQ(inner.label, "inner");
  EXPECT_EQ(inner.colons, "::");
  EXPECT_EQ(middle.label, "middle");
  EXPECT_EQ(middle.colons, ":");
  EXPECT_EQ(outer.label, "outer");
  EXPECT_EQ(outer.colons, "");
}

TEST_F(TimingLogTest, AFailedSectionIsAnnouncedPassedOnAndLeavesNoDepthBehind) {
  ConsoleCapture console;
  RefType ref = page_context();
  try {
    log_timing(ref, "outer", [&] {
      // The label carries a password to show that the console message masks it, too.
      return log_timing(ref, "fetchpage: /inv_use.php?pwd=abc",
                        [&]() -> int { throw LanternhopException::Network("down"); });
    });
    FAIL() << "the error was swallowed";
  } catch (const LanternhopException& e) {
    EXPECT_EQ(e.which(), LanternhopException::Case::NetworkError) << "the same error reaches the caller";
  }
  // The exception passes the inner section first, so its message comes first; each section adds
  // one message of its own.
  EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                 "log:fetchpage: /inv_use.php?pwd=******** exception: Network error: down",
                                 "log:outer exception: Network error: down",
                             }));
  // Had a failed section left its depth raised, later lines of this context would show colons too
  // many.
  EXPECT_EQ(refTimingDepth(ref).get(), 0);

  log_timing(ref, "after", [] {});
  drain_log_queue();
  auto written = lines("timing-log.txt");
  ASSERT_EQ(written.size(), 1u) << "failed sections queue no line";
  TimingLine after = parse_timing_line(written[0]);
  EXPECT_EQ(after.label, "after");
  EXPECT_EQ(after.colons, "") << "the next outermost section is at depth 0 again";
}

TEST_F(TimingLogTest, TheDepthCountsSectionsOpenInEveryThread) {
  RefType ref = page_context();
  // Declared outside the thread and captured by reference, so the thread has to be joined before
  // they go out of scope.
  OneShot<bool> entered, release;
  std::thread holder([&] {
    log_timing(ref, "holder", [&] {
      entered.fill(true);
      release.wait();
    });
  });
  // Makes sure the holder's section is open, and counted, before the other one starts.
  entered.wait();
  log_timing(ref, "other", [] {});
  // Released after the other section has ended, which fixes the order of the lines; the join then
  // ensures that the holder's line is queued before the drain.
  release.fill(true);
  holder.join();
  drain_log_queue();

  auto written = lines("timing-log.txt");
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(parse_timing_line(written[0]).label, "other");
  // The depth belongs to the context and not to a thread: this section was not nested in its own
  // thread, yet it has one colon for the holder.
  EXPECT_EQ(parse_timing_line(written[0]).colons, ":");
  EXPECT_EQ(parse_timing_line(written[1]).colons, "");
}

TEST_F(TimingLogTest, ChatSectionsCountButWriteNothing) {
  RefType ref = chat_context();
  // The depth is read inside the section, where it must be 1 although no line will come of it.
  std::int64_t depth_inside = log_timing(ref, "chat", [&] { return refTimingDepth(ref).get(); });
  EXPECT_EQ(depth_inside, 1);
  EXPECT_EQ(refTimingDepth(ref).get(), 0);
  drain_discard_queue();
  drain_log_queue();
  EXPECT_TRUE(lines("timing-log.txt").empty());
}

TEST_F(TimingLogTest, LogHttpAnnouncesOnlyFailures) {
  ConsoleCapture console;
  RefType ref = page_context();
  EXPECT_EQ(log_http(ref, "read", [] { return std::string("ok"); }), "ok");
  EXPECT_TRUE(console.lines().empty());
  // The exception keeps its type on the way out, and its console prefix is log_http: where
  // log_timing uses log:.
  EXPECT_THROW(log_http(ref, "write", [] { throw UserError("broken pipe"); }), UserError);
  EXPECT_EQ(console.lines(), std::vector<std::string>{"log_http:write exception: user error (broken pipe)"});
}

TEST_F(TimingLogTest, DisabledTimingOnlyRunsTheAction) {
  ConsoleCapture console;
  RefType ref = page_context();
  // A depth of 0 inside the action shows that this wrapper does not count as a section, unlike
  // log_timing, where it would be 1.
  EXPECT_EQ(log_timing_disabled(ref, "x", [&] { return refTimingDepth(ref).get(); }), 0);
  EXPECT_THROW(log_timing_disabled(ref, "x", [] { throw UserError("boom"); }), UserError);
  EXPECT_TRUE(console.lines().empty());
  drain_log_queue();
  EXPECT_TRUE(lines("timing-log.txt").empty());
}

}  // namespace
}  // namespace lanternhop
