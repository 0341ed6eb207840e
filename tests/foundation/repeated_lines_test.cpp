// A flood of one kind of console line is limited and summed up; other lines go on.
#include "foundation/repeated_lines.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/console_log.h"
#include "support/console_capture.h"
#include "support/manual_clock.h"

namespace lanternhop {
namespace {

using namespace std::chrono_literals;
using Time = RepeatedLines::TimePoint;

// Starting a thousand hours after the clock's zero leaves room to step back an hour, as the clock
// test below does, and still have a positive time.
const Time kStart = Time{} + 1000h;

// Lines made for different n differ only in their digits, so they share one kind, while the number
// still shows which line of a flood was kept for the summary.
std::string cut_line(int n) {
  return "WARNING: More than " + std::to_string(n) + " browser connections were being read; the oldest one was closed.";
}

TEST(RepeatedLinesTest, TheKindOfALineLeavesOutItsNumbersAndQuotedTexts) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
    const char* why;
  } cases[] = {
      {"closed 12 of 300", "closed 7 of 1", true, "numbers"},
      {R"(ErrorMisc "head larger than 1 bytes")", R"(ErrorMisc "timed out \"x\"")", true, "quoted texts, escapes inside"},
      {"Refused /a.php", "Refused /b.php", false, "any other character"},
      {"WARNING: x", "ERROR: x", false, "the level"},
      {"a 1", "a 1 b", false, "what follows"},
  };
  // Only the equality of the two kinds is checked, so the text that line_kind returns may change
  // as long as the grouping stays the same.
  for (const Case& c : cases) EXPECT_EQ(line_kind(c.a) == line_kind(c.b), c.same) << c.why;
}

TEST(RepeatedLinesTest, AFloodIsWrittenAFewTimesAWindowAndSummedUpWhenItEnds) {
  RepeatedLines lines(RepeatLimits{.linesPerWindow = 3, .window = 1s, .kinds = 10});
  std::vector<std::string> due;
  std::vector<bool> written;
  // admit tells whether the line is to be written now and adds to due the summaries of windows
  // that have ended. The ten lines span 90 ms of a 1 s window, so 300 to 302 pass and 303 to 309
  // are held.
  for (int i = 0; i < 10; ++i) written.push_back(lines.admit(cut_line(300 + i), kStart + i * 10ms, due));
  EXPECT_EQ(written, (std::vector<bool>{true, true, true, false, false, false, false, false, false, false}));
  EXPECT_TRUE(lines.admit("WARNING: Error receiving browser request: timed out", kStart + 200ms, due))
      << "another kind is not held up by the flood";
  EXPECT_TRUE(due.empty());
  // The window runs from its first line, not from the last held one; otherwise a steady flood
  // would keep putting off its own summary.
  EXPECT_EQ(lines.next_due(), kStart + 1s);
  EXPECT_TRUE(lines.take_due(kStart + 999ms).empty());

  // The next line after the window, of any kind, brings the summary out first.
  EXPECT_TRUE(lines.admit("INFO: something else", kStart + 1s, due));
  // Seven lines were held: the first, 303, is quoted and the other six are only counted.
  EXPECT_EQ(due, std::vector<std::string>{cut_line(303) + " ... and 6 more like it in the last 1 s"});
  // The INFO line has just opened a window of its own, but with no line held in it there is no
  // summary to wait for.
  EXPECT_EQ(lines.next_due(), std::nullopt);

  // The flood goes on: a new window, its own few lines, its summary when it ends.
  due.clear();
  // 400 to 402 use up the new allowance, 403 is held and 404 is counted. This window opened at
  // 1500 ms, so its summary is due at 2500 ms.
  for (int i = 0; i < 5; ++i) lines.admit(cut_line(400 + i), kStart + 1500ms, due);
  EXPECT_EQ(lines.take_due(kStart + 2500ms), std::vector<std::string>{cut_line(403) + " ... and 1 more like it in the last 1 s"});
  // Identical lines use up the allowance like any others of their kind, which leaves 501 held.
  // take_all hands it out without waiting for the window to end at 4 s.
  lines.admit(cut_line(500), kStart + 3s, due);
  lines.admit(cut_line(500), kStart + 3s, due);
  lines.admit(cut_line(500), kStart + 3s, due);
  lines.admit(cut_line(501), kStart + 3s, due);
  EXPECT_EQ(lines.take_all(), std::vector<std::string>{cut_line(501)}) << "one held line is written as it was";
  EXPECT_TRUE(due.empty());
}

// The console runs on the wall clock, which can be set back by an hour: a kind in
// the middle of its window must not stay silent for that hour.
TEST(RepeatedLinesTest, AClockSetBackEndsTheWindowsThatStartedAfterIt) {
  RepeatedLines lines(RepeatLimits{.linesPerWindow = 1, .window = 1s, .kinds = 10});
  std::vector<std::string> due;
  lines.admit(cut_line(1), kStart, due);
  EXPECT_FALSE(lines.admit(cut_line(2), kStart, due));
  EXPECT_FALSE(lines.admit(cut_line(3), kStart, due));

  // This time lies before the window's start. Waiting for the clock to reach start plus 1 s would
  // keep the held lines back for an hour and a second.
  const Time back = kStart - 1h;
  EXPECT_EQ(lines.take_due(back), std::vector<std::string>{cut_line(2) + " ... and 1 more like it in the last 1 s"});
  EXPECT_TRUE(lines.admit(cut_line(4), back, due)) << "a new window starts at the time set back";
  EXPECT_FALSE(lines.admit(cut_line(5), back + 10ms, due));
  EXPECT_EQ(lines.next_due(), back + 1s);
  EXPECT_TRUE(due.empty());
}

TEST(RepeatedLinesTest, KindsBeyondTheBoundAreWrittenUnlimited) {
  RepeatedLines lines(RepeatLimits{.linesPerWindow = 1, .window = 1s, .kinds = 2});
  std::vector<std::string> due;
  EXPECT_TRUE(lines.admit("first", kStart, due));
  EXPECT_TRUE(lines.admit("second", kStart, due));
  // Both places are taken by "first" and "second", so "third" has no window to be counted in and
  // passes each time, while "first" stays limited.
  EXPECT_TRUE(lines.admit("third", kStart, due));
  EXPECT_TRUE(lines.admit("third", kStart, due));
  EXPECT_FALSE(lines.admit("first", kStart, due));
  // Exactly 1 s after their start the two old windows are over. "third" now gets a place, which is
  // why its next line is held.
  EXPECT_TRUE(lines.admit("third", kStart + 1s, due)) << "an ended window makes room";
  EXPECT_FALSE(lines.admit("third", kStart + 1s, due));
}

TEST(RepeatedLinesTest, TheConsoleHoldsAFloodBackAndWritesItsSummaryAtTheEnd) {
  testing::ConsoleCapture console;
  auto clock = std::make_shared<testing::ManualClock>(kStart);
  set_console_repeats(clock, RepeatLimits{.linesPerWindow = 2});
  // The manual clock is not moved, so all 50 lines fall into one window: 0 and 1 are written and
  // 48 are held.
  for (int i = 0; i < 50; ++i) log_warning("More than " + std::to_string(i) + " browser connections were being read");
  log_info("a line of another kind");
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"WARNING: More than 0 browser connections were being read",
                                                       "WARNING: More than 1 browser connections were being read",
                                                       "INFO: a line of another kind"}));
  flush_held_console_lines();
  EXPECT_EQ(console.lines().back(),
            "WARNING: More than 2 browser connections were being read ... and 47 more like it in the last 1 s");
}

}  // namespace
}  // namespace lanternhop
