/*
 * Checks the page that lists ascension logs and parses a chosen one, by comparing whole pages,
 * console lines and the file handed to the parser. Each test gets a scratch folder that is the
 * working directory and, through its data subfolder, also holds the logs. The tests ask for pages
 * through page(), which passes a recording parser, so they can see which copy reached it and with
 * which bytes, or that none did. Without a name the page is the table; with one it is the result
 * of parsing that log.
 */
#include "proxy/ascension_log_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/database_access.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/page_load_writer.h"
#include "proxy/page_load_databases.h"
#include "support/compressed_bytes.h"
#include "support/console_capture.h"
#include "support/database_query.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

using testing::read_file;
using testing::write_file;

namespace fs = std::filesystem;
using testing::bzip2_bytes;
using testing::ConsoleCapture;
using testing::query_through_writer;
using testing::ScopedEnv;
using testing::ScopedWorkingDirectory;
using testing::TempDir;
using testing::TextRows;

const std::string kIntro =
    "<html><body>Click on a log to parse it. Parsing a log takes several minutes, and the format and features are "
    "still being developed.<br><a href=\"/lanternhop-automation-script?automation-script=view-ascension-logs&pwd="
    "PW\">View uploaded logs</a><table border=1>\n";
const std::string kEnd = "</table></body></html>";

std::string link(const std::string& which, const std::string& shown) {
  return "<a href=\"custom-logs?which=" + which + "&pwd=PW\">" + shown + "</a>";
}

// Runs inside the fixture's initializer list, because cache/files must exist before a page call
// writes its copy there by a relative path. The returned reference is only good while dir lives.
const fs::path& with_cache_directory(const TempDir& dir) {
  fs::create_directories(dir.path() / "cache" / "files");
  return dir.path();
}

// The scratch copy for parsing is relative to the working directory; the logs live
// under LANTERNHOP_DIRECTORY.
class AscensionLogListTest : public ::testing::Test {
 protected:
  // The data folder is named here but not made; the test of refused names relies on that to show
  // that nothing was created.
  AscensionLogListTest()
      : cwd_(with_cache_directory(work_)), data_("LANTERNHOP_DIRECTORY", (work_.path() / "data").c_str()) {}

  fs::path raw() const { return work_.path() / "data" / "logs" / "raw"; }
  void add_logs(const std::vector<std::string>& names) {
    fs::create_directories(raw());
    for (const std::string& name : names) write_file(raw() / name, "");
  }

  // Records the copy it is given, and its bytes, and reports no log information.
  ParselogRunFn recording_parse() {
    return [this](const std::string& path) {
      parsedPath_ = path;
      parsedBytes_ = read_file(path);
      return ParsedLog{"[]", std::nullopt};
    };
  }

  std::string page(const std::optional<std::string>& which, const FoldInFn& foldIn = {}) {
    return ascension_log_list_page(which, "PW", recording_parse(), foldIn);
  }

  // Members are built in this order, and cwd_ and data_ both take their paths from work_, so it
  // has to stay first. Destruction runs in reverse, so work_ also outlives them.
  TempDir work_;
  ScopedWorkingDirectory cwd_;
  ScopedEnv data_;
  std::optional<std::string> parsedPath_;
  std::string parsedBytes_;
};

TEST_F(AscensionLogListTest, AnEmptyDirectoryGivesAnEmptyTable) {
  EXPECT_EQ(page(std::nullopt), kIntro + kEnd);
  EXPECT_TRUE(fs::is_directory(raw())) << "the directory is made when missing";
}

TEST_F(AscensionLogListTest, LogsAreGroupedByCharacterNewestFirstWithArchivesInSmallPrint) {
  // Ann-10 must come before Ann-2, which a descending comparison as text would get backwards,
  // since "2" sorts above "10".
  add_logs(
      {"Ann-2.ascension-log.sqlite3", "Ann-10.ascension-log.sqlite3.bz2", "Bob-1.ascension-log.sqlite3", "notes.txt"});
  EXPECT_EQ(page(std::nullopt), kIntro + "<tr><td>Ann</td><td><small>" + link("Ann-10", "10") + "</small>, " +
                                    link("Ann-2", "2") + "</td></tr>\n<tr><td>Bob</td><td>" + link("Bob-1", "1") +
                                    "</td></tr>\n" + kEnd);
}

TEST_F(AscensionLogListTest, OrderIsByCharacterCodeThenByAscensionOfAnySize) {
  // The bytes decide the order: B is 66, Z 90, a 97 and \xC9 201, which would come first if
  // compared as a signed value (-55). The long ascension is 10^20, above the largest 64-bit
  // number, about 1.8 * 10^19, so it cannot be ordered by converting it to one.
  add_logs({"Zed-1.ascension-log.sqlite3", "\xC9mile-1.ascension-log.sqlite3", "ann-1.ascension-log.sqlite3",
            "Bob-9.ascension-log.sqlite3", "Bob-100000000000000000000.ascension-log.sqlite3",
            "Bob-10.ascension-log.sqlite3"});
  EXPECT_EQ(page(std::nullopt),
            kIntro + "<tr><td>Bob</td><td>" + link("Bob-100000000000000000000", "100000000000000000000") + ", " +
                link("Bob-10", "10") + ", " + link("Bob-9", "9") + "</td></tr>\n<tr><td>Zed</td><td>" +
                link("Zed-1", "1") + "</td></tr>\n<tr><td>ann</td><td>" + link("ann-1", "1") +
                "</td></tr>\n<tr><td>\xC9mile</td><td>" + link("\xC9mile-1", "1") + "</td></tr>\n" + kEnd);
}

TEST_F(AscensionLogListTest, OnlyTheExactSuffixesNameALog) {
  struct Case {
    std::string name;
    std::optional<LogEntry> entry;
    const char* why;
  } cases[] = {
      {"Ann-3.ascension-log.sqlite3", LogEntry{"Ann", "3", false}, "a database"},
      {"Ann-3.ascension-log.sqlite3.bz2", LogEntry{"Ann", "3", true}, "an archive"},
      {"A-1-5.ascension-log.sqlite3", LogEntry{"A-1", "5", false}, "the character takes the longest part"},
      {"Ann-02.ascension-log.sqlite3", LogEntry{"Ann", "2", false}, "leading zeros are dropped"},
      {"Ann-3Xascension-log.sqlite3", std::nullopt, "the pattern's dots admit no other character"},
      {"Ann-3.ascension-log.sqlite3-wal", std::nullopt, "the write-ahead log"},
      {"Ann-3.ascension-log.sqlite3.bz2.tmp", std::nullopt, "an archive not yet checked"},
      {"Ann-.ascension-log.sqlite3", std::nullopt, "no ascension number"},
      {"-3.ascension-log.sqlite3", std::nullopt, "no character"},
  };
  for (const Case& c : cases) EXPECT_EQ(log_entry_for(c.name), c.entry) << c.why;
}

TEST_F(AscensionLogListTest, AValueThatIsNoLogNameIsRefusedBeforeAnyFileIsTouched) {
  // The last one is an empty string, which is a value that was given and so is refused, unlike
  // std::nullopt, which asks for the list. No console line may appear, because the refusal comes
  // before the "processing" line.
  for (const char* which : {"../x-1", "Ann", "Ann-", "-1", "Ann-1x", ".Ann-1", "a/b-1", ""}) {
    ConsoleCapture console;
    EXPECT_THROW(page(std::string(which)), LanternhopException) << which;
    EXPECT_TRUE(console.lines().empty()) << which;
  }
  EXPECT_FALSE(parsedPath_);
  EXPECT_FALSE(fs::exists(work_.path() / "data")) << "not even the log directory is made";
  EXPECT_TRUE(fs::is_empty(work_.path() / "cache" / "files"));
}

TEST_F(AscensionLogListTest, TheArchiveIsParsedWhenBothExist) {
  fs::create_directories(raw());
  // The two files differ in content, so parsedBytes_ tells which was read and shows that the copy
  // was decompressed first.
  write_file(raw() / "Ann-3.ascension-log.sqlite3", "the database");
  write_file(raw() / "Ann-3.ascension-log.sqlite3.bz2", bzip2_bytes("the archived database"));
  ConsoleCapture console;
  // The recording parser returns an empty list and no log information, so even a parse that went
  // well ends in this text.
  EXPECT_EQ(page(std::string("Ann-3")), "Log parsing error: No ascension turns found");
  EXPECT_EQ(parsedPath_, "cache/files/temp-logparse-file.sqlite3");
  EXPECT_EQ(parsedBytes_, "the archived database");
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{"processing compressed " + (raw() / "Ann-3.ascension-log.sqlite3.bz2").string(),
                                      "  parsing log", "Nothing", "log parsing done!"}));
}

TEST_F(AscensionLogListTest, AnOpenDatabaseIsCopiedWithTheRowsOfItsWriteAheadLog) {
  // Stays open through the page call, so the new row may still sit in the write-ahead log, where a
  // plain copy of the main file would miss it.
  OpenPageLoadDatabases databases;
  auto ann = [&](DatabaseAction action) {
    log_database_action(databases, "Ann-4.ascension-log.sqlite3", std::move(action));
  };
  ann([](Database& db) { db_exec(db, "INSERT INTO pageloads(time, sessionid, requestedurl) VALUES('t', 's', 'a')"); });
  // The count goes through the same writer as the insert, so a 1 shows that the row is in before
  // the page is asked for.
  ASSERT_EQ(query_through_writer(ann, "SELECT count(*) FROM pageloads"), (TextRows{{"1"}}));

  ConsoleCapture console;
  page(std::string("Ann-4"), fold_in_function(databases));
  EXPECT_EQ(console.lines().front(), "processing " + (raw() / "Ann-4.ascension-log.sqlite3").string());
  ASSERT_EQ(parsedPath_, "cache/files/temp-logparse-file.sqlite3");
  Database copy = sqlite::open("cache/files/temp-logparse-file.sqlite3");
  EXPECT_EQ(db_query(copy, "SELECT requestedurl FROM pageloads")[0][0].text(), "a");
}

TEST_F(AscensionLogListTest, AMissingLogFailsAfterItsProcessingLine) {
  fs::create_directories(raw());
  ConsoleCapture console;
  // The name is well formed, so this is a failure to find the file and not a refusal. It is looked
  // up as typed: the console line keeps the leading zero that log_entry_for drops.
  EXPECT_ANY_THROW(page(std::string("Ann-02")));
  EXPECT_EQ(console.lines(),
            std::vector<std::string>{"processing " + (raw() / "Ann-02.ascension-log.sqlite3").string()});
  EXPECT_FALSE(parsedPath_);
  EXPECT_FALSE(fs::exists(raw() / "Ann-02.ascension-log.sqlite3")) << "the fold-in made no empty database";
}

}  // namespace
}  // namespace lanternhop
