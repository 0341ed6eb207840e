/*
 * Follows log lines from the call that queues them, through the log thread, to the text of the
 * files. A line may still be waiting when the queueing call returns, so tests call drain_log_queue
 * before they read a file. Page and chat contexts both reach the http log, marked s and c, while
 * labelled values of chat contexts reach no file. The last two tests check that a failing action
 * or a full disk leaves the lines around it intact.
 */
#include "foundation/text_logs.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

#include "foundation/log_line_format.h"
#include "foundation/text_log_file.h"
#include "log_test_fixture.h"
#include "support/console_capture.h"

namespace lanternhop {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing::ConsoleCapture;

class TextLogsTest : public testing::LogFixture {};

// Splits an http-log.txt line into its time field and what follows the "] ".
struct HttpLine {
  // Still padded with spaces to its full 35 characters.
  std::string time_field;
  std::string rest;
};

// The prefix has a fixed width of 38: the bracket at 0, the time at 1 to 35, and the closing
// bracket and space at 36 and 37. A failed size check does not stop the test, and substr throws if
// the line ends before the position asked for.
HttpLine split_http_line(const std::string& line) {
  EXPECT_GE(line.size(), 38u) << line;
  EXPECT_EQ(line[0], '[') << line;
  EXPECT_EQ(line.substr(36, 2), "] ") << line;
  return {line.substr(1, 35), line.substr(38)};
}

TEST_F(TextLogsTest, OpensTheFourLogsEmptyOrAsTheyWere) {
  for (const char* name : {"files-downloaded.txt", "timing-log.txt", "lua-log.txt", "http-log.txt"})
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / name)) << name;
  EXPECT_TRUE(lines("lua-log.txt").empty());

  // A separate set of globals takes the failed open, so the logs the fixture opened stay as they
  // are.
  GlobalRefStuff elsewhere;
  try {
    open_text_logs(elsewhere, dir.path() / "no-such-dir");
    FAIL() << "opened logs in a missing directory";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("files-downloaded.txt"), std::string::npos)
        << "the first file of the order fails first: " << e.what();
  }
}

TEST_F(TextLogsTest, HttpLogLineShowsNowTheTagTheDurationAndTheWholeRequest) {
  // A start far in the past tells the two times apart: a line stamped with the start time instead
  // of the current one would begin with 2001.
  const Time start = sys_days{2001y / January / 1};
  // More than 300 characters, to show that the request is not cut.
  const std::string long_request = "/inv_use.php?which=3&x=" + std::string(300, 'y');
  write_http_log_line(page_context(), "/main.php", start, start + 1234567890ns);
  // The end lies 3ms before the start, so the duration is negative and must be shown as -3.0
  // rather than wrapped or clamped.
  write_http_log_line(chat_context(), long_request, start + 3ms, start);
  drain_log_queue();

  auto written = lines("http-log.txt");
  ASSERT_EQ(written.size(), 2u) << "a chat context's http-log line is written too";
  HttpLine page = split_http_line(written[0]);
  // Cuts the padding off the time. If the field were all spaces, npos + 1 would wrap to 0 and
  // leave an empty text for the check below.
  std::string time = page.time_field.substr(0, page.time_field.find_last_not_of(' ') + 1);
  EXPECT_TRUE(testing::is_utc_time_text(time)) << time;
  EXPECT_EQ(time.rfind("2001-", 0), std::string::npos) << "the time is read when the line is made";
  // 1234567890ns are 1234.56789ms, rounded to one decimal and right-aligned in eight characters.
  EXPECT_EQ(page.rest, "s [  1234.6ms] /main.php");
  EXPECT_EQ(split_http_line(written[1]).rest, "c [    -3.0ms] " + long_request);
}

TEST_F(TextLogsTest, HttpLogLineHidesThePwd) {
  const Time start = sys_days{2013y / May / 1};
  // The password appears twice, once in the query and once in the shown list of pairs, and each
  // spelling has to be masked.
  write_http_log_line(page_context(), R"(/inv_use.php?pwd=abc123&which=3 [("pwd","abc123")])", start, start);
  drain_log_queue();
  auto written = lines("http-log.txt");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(split_http_line(written[0]).rest,
            R"(s [     0.0ms] /inv_use.php?pwd=********&which=3 [("pwd","********")])");
}

TEST_F(TextLogsTest, FilesDownloadedLinesShowTheTwoValuesInQueueOrder) {
  RefType ref = page_context();
  // An absent form shows as Nothing, while the empty form in the third call shows as Just [].
  // Plain strings are shown in quotes and a parsed URI without them.
  log_downloaded_file(ref, "proxy:/main.php", std::optional<FormParams>{});
  // Masking must reach both the query and the form pair. In the name, the byte E9 is shown as the
  // decimal escape \233 and the inner quotes get a backslash.
  log_downloaded_file(ref, parse_uri_ref("/inv_use.php?pwd=abc&which=3"),
                      FormParams{{"action", "use"}, {"pwd", "abc"}, {"name", "caf\xe9 \"x\""}});
  log_downloaded_file(ref, std::string("proxy:/x.php"), FormParams{});
  drain_log_queue();
  EXPECT_EQ(lines("files-downloaded.txt"),
            (std::vector<std::string>{
                R"("proxy:/main.php"  Nothing)",
                "/inv_use.php?pwd=********&which=3  Just "
                R"([("action","use"),("pwd","********"),("name","caf\233 \"x\"")])",
                R"("proxy:/x.php"  Just [])",
            }));
}

TEST_F(TextLogsTest, LabelledValuesOfChatContextsAreDropped) {
  log_timing_value(page_context(), "request", parse_uri_ref("/main.php?a=1"));
  log_timing_value(chat_context(), "request", parse_uri_ref("/newchatmessages.php"));
  log_downloaded_file(chat_context(), "chat", std::int64_t{1});
  // The pointer to member picks the log by field, and the line is given as finished text.
  queue_log_line(page_context(), &GlobalRefStuff::timingLog, "count: " + logged_value_text(std::int64_t{-42}));
  // Both queues are drained before the files are read, so a chat value that was merely late could
  // not pass for a dropped one.
  drain_discard_queue();
  drain_log_queue();
  EXPECT_EQ(lines("timing-log.txt"), (std::vector<std::string>{"request: /main.php?a=1", "count: -42"}));
  EXPECT_TRUE(lines("files-downloaded.txt").empty());
}

TEST_F(TextLogsTest, LinesQueuedTogetherKeepTheirOrderAroundOtherActions) {
  RefType ref = page_context();
  // Everything below waits behind this action, so the log thread takes it in one go.
  OneShot<bool> release;
  // The action holds a copy of release, yet the fill below wakes it: copies of a OneShot share one
  // value.
  queue_log_action(ref, [release] { release.wait(); });
  log_timing_value(ref, "first", std::int64_t{1});
  log_downloaded_file(ref, "elsewhere", std::int64_t{0});
  // This writes to the file directly instead of queueing a line. It lands between the other two
  // only if the lines queued before it are written out before it runs, even when the log thread
  // has taken them all together.
  queue_log_action(ref, [file = globals.timingLog] { file->write_line("written by an action"); });
  log_timing_value(ref, "last", std::int64_t{3});
  // Filled after everything is queued; draining first would wait for an action that is itself
  // waiting for this value.
  release.fill(true);
  drain_log_queue();
  EXPECT_EQ(lines("timing-log.txt"), (std::vector<std::string>{"first: 1", "written by an action", "last: 3"}));
  EXPECT_EQ(lines("files-downloaded.txt"), std::vector<std::string>{R"("elsewhere"  0)"});
}

TEST_F(TextLogsTest, AFailedLogActionDoesNotStopTheNextOne) {
  ConsoleCapture console;
  queue_log_action(page_context(), [] { throw std::runtime_error("disk on fire"); });
  log_timing_value(page_context(), "after", std::int64_t{1});
  drain_log_queue();
  EXPECT_EQ(lines("timing-log.txt"), std::vector<std::string>{"after: 1"});
  // One exception gives two console messages with different prefixes, and the line queued after it
  // is still written.
  EXPECT_TRUE(console.contains("DEBUG: writelog exception: disk on fire"));
  EXPECT_TRUE(console.contains("WARNING: lhn:logchan exception: disk on fire"));
}

TEST_F(TextLogsTest, AFullDiskCostsOnlyItsOwnLines) {
  ConsoleCapture console;
  // Swapped in before anything is queued, so both timing lines meet the full device while the
  // downloads log keeps its ordinary file.
  globals.timingLog = TextLogFile::open_append("/dev/full");
  RefType ref = page_context();
  log_timing_value(ref, "lost", std::int64_t{1});
  log_downloaded_file(ref, "kept", std::optional<FormParams>{});
  log_timing_value(ref, "lost again", std::int64_t{2});
  log_downloaded_file(ref, "kept too", std::optional<FormParams>{});
  drain_log_queue();
  EXPECT_EQ(lines("files-downloaded.txt"), (std::vector<std::string>{R"("kept"  Nothing)", R"("kept too"  Nothing)"}));
  std::string warning = "WARNING: lhn:logchan exception: /dev/full: No space left on device";
  auto console_lines = console.lines();
  // Exactly one warning for each of the two lost lines: the second failure is neither swallowed
  // nor reported again for the kept lines.
  EXPECT_EQ(std::count(console_lines.begin(), console_lines.end(), warning), 2);
}

}  // namespace
}  // namespace lanternhop
