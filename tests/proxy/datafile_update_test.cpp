/*
 * Runs the data file update against a temporary cache directory and checks its console lines, its
 * files and its requests. An update first reads the stamps in cache/data, then writes
 * last_attempt, downloads the listed files into cache/files, calls the conversion and finally
 * writes last_update. A failed download costs only its own file, while a failed conversion makes
 * last_update say "failed". The current time and the conversion are passed in, so ages are exact
 * and most tests can count conversions without running the real script. The fixture supplies the
 * directories and clears the addresses, and a test that needs a host sets its own.
 */
#include "proxy/datafile_update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "foundation/lanternhop_exception.h"
#include "foundation/program_version.h"
#include "proxy/datafile_stamps.h"
#include "scripting/datafile_script.h"
#include "support/console_capture.h"
#include "support/fake_game_server.h"
#include "support/shipped_resources.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

using testing::read_file;
using testing::write_file;

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::ConsoleCapture;
using testing::FakeGameServer;
using testing::FakeReply;
using testing::RecordedRequest;
using testing::ScopedEnv;
using testing::ScopedWorkingDirectory;
using testing::TempDir;

// Noon UTC on a fixed day. Tests place their stamps relative to it, so the limits can be hit to
// the millisecond.
const Time kNow = Time(sys_days(year{2013} / 5 / 2).time_since_epoch() + hours(12));

// The order matters, since the tests expect downloads in this sequence. Indexes 0 to 17 come from
// the repository, 18 from the fax bot's host, and the last two from the author's host.
const std::vector<std::string> kFileNames = {"adventures.txt", "classskills.txt",   "concoctions.txt",
                                             "combats.txt",    "encounters.txt",    "equipment.txt",
                                             "familiars.txt",  "foldgroups.txt",    "fullness.txt",
                                             "inebriety.txt",  "items.txt",         "modifiers.txt",
                                             "monsters.txt",   "npcstores.txt",     "outfits.txt",
                                             "spleenhit.txt",  "statuseffects.txt", "zapgroups.txt",
                                             "faxbot.xml",     "mallprices.json",   "consumable-advgain.json"};

// Without a version the stamp carries the running program's own, which is what a current stamp
// needs. Passing another version makes a stamp that neither counts as current nor holds back a
// retry.
std::string stamp(Time time, const std::string& version = program_version_text()) { return stamp_text(version, time); }

// The paths are relative, so every test works in a fresh working directory with
// the cache directories that start-up makes, and no outside address set.
class DatafileUpdateTest : public ::testing::Test {
 protected:
  // Null unsets each variable, so an address set in the developer's own environment cannot send a
  // test to a real host.
  DatafileUpdateTest()
      : cwd_(make_dirs(dir_)),
        author_("LANTERNHOP_AUTHOR_HOST", nullptr),
        repository_("LANTERNHOP_DATAFILE_REPOSITORY", nullptr),
        faxbot_("LANTERNHOP_FAXBOT_HOST", nullptr) {}

  // Called while cwd_ is being initialised, so the cache directories exist before the working
  // directory changes to their parent.
  static const fs::path& make_dirs(const TempDir& dir) {
    fs::create_directories(dir.path() / "cache/data");
    fs::create_directories(dir.path() / "cache/files");
    return dir.path();
  }

  // The count goes up before the throw, so a conversion that fails is counted too. The lambda
  // keeps a pointer to the fixture and must not be called after it is gone.
  DatafileConversionFn conversion() {
    return [this] {
      ++conversions_;
      if (conversionError_) throw LanternhopException::Internal(*conversionError_);
    };
  }

  // Members are built in this order and destroyed in reverse. dir_ has to come first, because cwd_
  // is made from it and must be gone before the directory is.
  TempDir dir_;
  ScopedWorkingDirectory cwd_;
  ScopedEnv author_;
  ScopedEnv repository_;
  ScopedEnv faxbot_;
  int conversions_ = 0;
  std::optional<std::string> conversionError_;
};

TEST_F(DatafileUpdateTest, TheStampsDecideWhetherAnUpdateRuns) {
  // A null stamp means that the file does not exist. A readable last_update from this version is
  // current while its age is below 86400 s, and the age is printed only when the stamp can be
  // read. When last_update says "failed", last_attempt decides: an attempt by this version that is
  // less than 7200 s old holds the update back.
  struct Case {
    std::optional<std::string> lastUpdate;
    std::optional<std::string> lastAttempt;
    std::optional<std::string> infoLine;  // nullopt: nothing runs and nothing is printed
    const char* why;
  } cases[] = {
      {std::nullopt, std::nullopt, "INFO: Updating data files...", "first start: no stamps at all"},
      {"failed", stamp(kNow - seconds(7199)), std::nullopt, "a failure 7199 s ago waits for its two hours"},
      {"failed", stamp(kNow - seconds(7200)), "INFO: Updating data files...", "a failure 7200 s ago is retried"},
      {stamp(kNow - seconds(86400)), std::nullopt, "INFO: Updating data files... [86400s old]",
       "exactly one day old is due"},
      {stamp(kNow - seconds(86400) + milliseconds(1)), std::nullopt, std::nullopt, "86399.999 s old is current"},
      {stamp(kNow - seconds(300), "lanternhop/3.48"), std::nullopt, "INFO: Updating data files... [300s old]",
       "another version is due, and its age is shown"},
      {stamp(kNow - seconds(10)) + "\n", std::nullopt, std::nullopt, "one trailing line feed still reads"},
      {stamp(kNow - seconds(10)) + "\n\n", std::nullopt, "INFO: Updating data files...",
       "two line feeds make it unreadable"},
      {stamp(kNow + hours(1)), std::nullopt, std::nullopt, "a stamp from the future is current"},
      {"failed", stamp(kNow - seconds(10), "lanternhop/3.48"), "INFO: Updating data files...",
       "an attempt by another version does not hold this one back"},
      {"failed", stamp(kNow + hours(1)), std::nullopt, "an attempt from the future holds it back"},
  };
  for (const Case& c : cases) {
    // A case that ran an update leaves both files behind. Without the removal, a later case with a
    // null stamp would find the previous one's.
    fs::remove("cache/data/last_update");
    fs::remove("cache/data/last_attempt");
    if (c.lastUpdate) write_file("cache/data/last_update", *c.lastUpdate);
    if (c.lastAttempt) write_file("cache/data/last_attempt", *c.lastAttempt);
    conversions_ = 0;
    // A fresh capture for each case makes front() the first line of this update and not of an
    // earlier one.
    ConsoleCapture console;
    update_datafiles(kNow, conversion());
    if (!c.infoLine) {
      EXPECT_TRUE(console.lines().empty()) << c.why;
      EXPECT_EQ(conversions_, 0) << c.why;
      // An update that is held back must not create last_attempt, or looking at the stamps would
      // itself count as an attempt. The file may exist only if the case wrote it.
      EXPECT_EQ(fs::exists("cache/data/last_attempt"), c.lastAttempt.has_value()) << c.why;
      continue;
    }
    ASSERT_FALSE(console.lines().empty()) << c.why;
    EXPECT_EQ(console.lines().front(), *c.infoLine) << c.why;
    EXPECT_EQ(conversions_, 1) << c.why;
    // Both stamps carry the time that was passed in, not the time at which the update finished.
    EXPECT_EQ(read_file("cache/data/last_attempt"), stamp(kNow)) << c.why;
    EXPECT_EQ(read_file("cache/data/last_update"), stamp(kNow)) << c.why;
  }
}

TEST_F(DatafileUpdateTest, FailedDownloadsAreSkippedAndTheUpdateStillCounts) {
  ConsoleCapture console;
  // The fixture has unset all three addresses, so each of the 21 downloads fails before any
  // request can be made, and the conversion still runs. That gives 24 lines: the opening line, 21
  // failures and the two closing lines.
  update_datafiles(kNow, conversion());
  std::vector<std::string> expected = {"INFO: Updating data files..."};
  // With no address to build from, the failure line names the bare file. When the address is
  // known, the line shows the full URL instead, as the tests with a server check.
  for (std::size_t i = 0; i < 18; ++i)
    expected.push_back("DEBUG: exception downloading datafile: " + kFileNames[i] +
                       ": Internal error: LANTERNHOP_DATAFILE_REPOSITORY is not set (the address of the game-data "
                       "file repository)");
  expected.push_back(
      "DEBUG: exception downloading datafile: faxbot.xml: Internal error: LANTERNHOP_FAXBOT_HOST is not set (the "
      "address of the fax bot's web host)");
  for (const char* name : {"mallprices.json", "consumable-advgain.json"})
    expected.push_back(std::string("DEBUG: exception downloading datafile: ") + name +
                       ": Internal error: LANTERNHOP_AUTHOR_HOST is not set (the address of the program author's "
                       "web service)");
  expected.push_back("  Parsing data files.");
  expected.push_back("  Data files updated.");
  EXPECT_EQ(console.lines(), expected);
  EXPECT_EQ(read_file("cache/data/last_update"), stamp(kNow));
  // A failed download must not leave an empty or partial file, which the conversion could take for
  // a real table.
  EXPECT_TRUE(fs::is_empty("cache/files"));
}

TEST_F(DatafileUpdateTest, AFailedConversionLeavesFailedInLastUpdate) {
  conversionError_ = "luadatafile broke";
  ConsoleCapture console;
  update_datafiles(kNow, conversion());
  std::vector<std::string> lines = console.lines();
  // The size is unsigned, so with fewer than two lines the index below would wrap around to a huge
  // number. The assertion stops the test before that.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "  Parsing data files.");
  EXPECT_EQ(lines.back(), "WARNING: Failed to update data files: Internal error: luadatafile broke");
  EXPECT_EQ(read_file("cache/data/last_update"), "failed");
  // The attempt keeps its stamp although the update failed. Together with "failed" in last_update
  // it makes later starts wait two hours before they retry.
  EXPECT_EQ(read_file("cache/data/last_attempt"), stamp(kNow));
}

TEST_F(DatafileUpdateTest, AStampThatCannotBeReadEndsTheUpdateWithItsError) {
  fs::create_directory("cache/data/last_update");  // exists, but is no file
  ConsoleCapture console;
  EXPECT_THROW(update_datafiles(kNow, conversion()), std::system_error);
  EXPECT_EQ(conversions_, 0);
  // last_attempt is written only after last_update has been read, so an error at that first step
  // leaves no trace of an attempt.
  EXPECT_FALSE(fs::exists("cache/data/last_attempt"));
}

TEST_F(DatafileUpdateTest, EveryFileIsFetchedInListOrderAndStoredWhenItsReplyIsGood) {
  FakeGameServer server;
  // Filled while the first request is being answered, which proves that the attempt was recorded
  // before any download and not merely by the end of the update.
  std::optional<std::string> attemptAtFirstDownload;
  server.set_handler([&](const RecordedRequest& request) {
    if (request.order == 0) attemptAtFirstDownload = read_file(dir_.path() / "cache/data/last_attempt");
    // The length 9 counts "not here" and its line feed, so the reply is complete and only its
    // status makes the download fail.
    if (request.path() == "/repo/monsters.txt")
      return FakeReply::bytes("HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here\n");
    if (request.path() == "/dor/mallprices.json") return FakeReply::close_without_answer();
    return FakeReply::ok("body of " + request.path());
  });
  // These override the fixture's unset variables until the test ends. The repository address
  // includes its folder, whereas the other two are bare hosts to which the update adds /faxbot/ or
  // /dor/ itself.
  ScopedEnv repository("LANTERNHOP_DATAFILE_REPOSITORY", server.url("/repo/").c_str());
  ScopedEnv faxbot("LANTERNHOP_FAXBOT_HOST", server.url("").c_str());
  ScopedEnv author("LANTERNHOP_AUTHOR_HOST", server.url("").c_str());
  // Hides the fixture's method of the same name in order to look at the cache from inside the
  // conversion. The stored file ends in a line feed that the reply body did not have, because one
  // is added when a download is saved.
  DatafileConversionFn conversion = [&] {
    ++conversions_;
    EXPECT_EQ(read_file("cache/files/items.txt"), "body of /repo/items.txt\n");  // downloads come first
  };
  ConsoleCapture console;
  update_datafiles(kNow, conversion);

  std::vector<std::string> paths;
  for (const RecordedRequest& request : server.requests()) {
    paths.push_back(request.path());
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("User-Agent"), program_version_text());
    EXPECT_FALSE(request.header("Cookie"));
  }
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < 18; ++i) expected.push_back("/repo/" + kFileNames[i]);
  expected.insert(expected.end(), {"/faxbot/faxbot.xml", "/dor/mallprices.json", "/dor/consumable-advgain.json"});
  EXPECT_EQ(paths, expected);
  EXPECT_EQ(attemptAtFirstDownload, stamp(kNow));

  EXPECT_FALSE(fs::exists("cache/files/monsters.txt"));
  EXPECT_TRUE(console.contains("DEBUG: exception downloading datafile: " + server.url("/repo/monsters.txt") +
                               ": Network error: HTTP status 404"));
  EXPECT_EQ(read_file("cache/files/faxbot.xml"), "body of /faxbot/faxbot.xml\n");
  EXPECT_EQ(read_file("cache/files/consumable-advgain.json"), "body of /dor/consumable-advgain.json\n");
  EXPECT_FALSE(fs::exists("cache/files/mallprices.json"));
  // The text after "doHTTPreq[" is left open, so the lines are matched by their beginning.
  // Counting them also shows that the dropped connection was reported exactly once.
  int failedLines = 0;
  for (const std::string& line : console.lines())
    failedLines += line.starts_with("DEBUG: exception downloading datafile: " + server.url("/dor/mallprices.json") +
                                    ": Internal error: doHTTPreq[");
  EXPECT_EQ(failedLines, 1);
  EXPECT_EQ(conversions_, 1);
  EXPECT_TRUE(console.contains("  Data files updated."));
}

// A host that is down or moved answers every file with an error page or with
// nothing; the good table already downloaded must stay, and so must what the
// conversion makes of it.
TEST_F(DatafileUpdateTest, AnErrorReplyKeepsTheGoodFileAndItsConvertedData) {
  // The number in the first column is what reaches the converted groups: item 1 gives
  // ("weapons",[1]), and item 2 below gives ("hats",[2]). The two tables share no item, so the
  // groups show which table was converted.
  const std::string goodItems = "1\tseal-clubbing club\t123\tclub.gif\tweapon\tt,d\t1\n";
  const std::string goodGroups = "[(\"weapons\",[1])]\n";
  const std::string newItems = "2\thelmet turtle\t456\tturtle.gif\that\tt,d\t5\n";
  struct Case {
    const char* reply;
    std::optional<std::string> failedLine;  // after the address; nullopt: stored
    std::string items;
    std::string groups;
    const char* why;
  } cases[] = {
      {"HTTP/1.0 404 Not Found\r\n\r\n<html>404 Not Found</html>", ": Network error: HTTP status 404",
       goodItems, goodGroups, "a moved repository"},
      {"HTTP/1.0 503 Service Unavailable\r\n\r\n<html>503</html>", ": Network error: HTTP status 503", goodItems,
       goodGroups, "a host that is down"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", ": Network error: empty reply", goodItems, goodGroups,
       "a repository that answers with nothing"},
      {"HTTP/1.0 200 OK\r\n\r\n2\thelmet turtle\t456\tturtle.gif\that\tt,d\t5\n", std::nullopt,
       newItems + "\n", "[(\"hats\",[2])]\n", "a good reply replaces the older copy"},
  };
  // This test runs the real conversion script, because it checks the converted data as well as the
  // downloaded file.
  testing::install_shipped_script(dir_.path(), "update-datafiles.lua");
  for (const Case& c : cases) {
    FakeGameServer server;
    // Every request gets the same reply, so in each case all the repository files succeed or fail
    // together. The other two hosts stay unset and their downloads fail throughout.
    server.set_handler([&](const RecordedRequest&) { return FakeReply::bytes(c.reply); });
    ScopedEnv repository("LANTERNHOP_DATAFILE_REPOSITORY", server.url("/repo/").c_str());
    // Puts the good table back, since the last case replaces it. Converting it first gives the
    // update older groups that it could lose, and the assertion confirms that starting point.
    write_file("cache/files/items.txt", goodItems);
    run_update_datafiles_script();
    ASSERT_EQ(read_file("cache/data/pulverize-groups"), goodGroups);
    // The previous case left a last_update stamped with kNow. At age zero it would be current, so
    // the update would do nothing and the checks below would prove nothing.
    fs::remove("cache/data/last_update");
    fs::remove("cache/data/last_attempt");

    ConsoleCapture console;
    update_datafiles(kNow, run_update_datafiles_script);
    EXPECT_EQ(read_file("cache/files/items.txt"), c.items) << c.why;
    EXPECT_EQ(read_file("cache/data/pulverize-groups"), c.groups) << c.why;
    const std::string failed = "DEBUG: exception downloading datafile: " + server.url("/repo/items.txt");
    if (c.failedLine)
      EXPECT_TRUE(console.contains(failed + *c.failedLine)) << c.why;
    else
      EXPECT_FALSE(std::ranges::any_of(console.lines(), [&](const std::string& l) { return l.starts_with(failed); }))
          << c.why;
    // Failed downloads still count as an update, as when the host cannot be reached.
    EXPECT_EQ(console.lines().back(), "  Data files updated.") << c.why;
    EXPECT_EQ(read_file("cache/data/last_update"), stamp(kNow)) << c.why;
  }
}

TEST_F(DatafileUpdateTest, AnAddressWithoutAFileNameIsAFailedDownload) {
  FakeGameServer server;
  ConsoleCapture console;
  // Called directly, so the one console line is the download's own. The stored name comes from the
  // end of the address, and an address ending in a slash has none. The error is reported on the
  // console and not thrown.
  download_datafile(server.url("/"));
  ASSERT_EQ(console.lines().size(), 1u);
  EXPECT_TRUE(console.lines()[0].starts_with("DEBUG: exception downloading datafile: " + server.url("/") + ": "));
  EXPECT_TRUE(fs::is_empty("cache/files"));
}

}  // namespace
}  // namespace lanternhop
