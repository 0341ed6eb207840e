/*
 * Exercises the table of open page-load databases against real SQLite files in a temporary data
 * directory. An action handed to log_database_action under a file name runs on that database's
 * writer, so the tests either read back through the same writer, which puts the query behind the
 * rows queued before it, or read the file itself once it is folded in or closed. The shared state
 * is an OpenPageLoadDatabases, which tracks the databases that are open or held. Captured console
 * lines show how often, and in what order, files are opened and closed.
 */
#include "proxy/page_load_databases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "foundation/lanternhop_exception.h"
#include "foundation/database_access.h"
#include "foundation/page_load_writer.h"
#include "support/database_query.h"
#include "support/console_capture.h"
#include "support/polling.h"
#include "support/process_threads.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ConsoleCapture;
using testing::query_through_writer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TextRows;

// The order of the members matters. data_ takes its value from dir_, so dir_ comes first, and
// databases_ comes last so that it is destroyed while the directory and the environment variable
// are still in place.
class PageLoadDatabasesTest : public ::testing::Test {
 protected:
  PageLoadDatabasesTest() : data_("LANTERNHOP_DIRECTORY", dir_.str().c_str()) {}

  std::function<void(DatabaseAction)> writer_of(const std::string& name) { return writer_of(databases_, name); }
  static std::function<void(DatabaseAction)> writer_of(const OpenPageLoadDatabases& databases,
                                                       const std::string& name) {
    // The lambda keeps its own copy of the table object. Copies stand for the same open databases:
    // a database opened through this function counts as open when a test passes the original to
    // fold_in_page_load_database.
    return [databases, name](DatabaseAction action) { log_database_action(databases, name, std::move(action)); };
  }
  fs::path raw_logs() const { return dir_.path() / "logs" / "raw"; }

  TempDir dir_;
  ScopedEnv data_;
  OpenPageLoadDatabases databases_;
};

TEST_F(PageLoadDatabasesTest, TwoRecordsForOneCharacterOpenTheDatabaseOnce) {
  ConsoleCapture console;
  auto hero = writer_of("Hero-1.ascension-log.sqlite3");
  hero([](Database& db) { db_exec(db, "INSERT INTO pageloads(time, sessionid, requestedurl) VALUES('t', 's', 'a')"); });
  hero([](Database& db) { db_exec(db, "INSERT INTO pageloads(time, sessionid, requestedurl) VALUES('t', 's', 'b')"); });
  // The query is queued behind both inserts, so no separate wait is needed. The idx values 1 and 2
  // show that the second row went into the same table rather than a fresh one.
  EXPECT_EQ(query_through_writer(hero, "SELECT idx, requestedurl FROM pageloads"), (TextRows{{"1", "a"}, {"2", "b"}}));
  EXPECT_EQ(console.lines(), std::vector<std::string>{"DB: Opening log database: Hero-1.ascension-log.sqlite3"});
  EXPECT_TRUE(fs::exists(raw_logs() / "Hero-1.ascension-log.sqlite3"));
}

TEST_F(PageLoadDatabasesTest, AFailingActionDoesNotStopTheWriter) {
  auto hero = writer_of("Hero-1.ascension-log.sqlite3");
  ConsoleCapture console;
  // There is no table of this name, so the statement fails on the writer, after the call here has
  // returned. The caller sees no exception; the only trace is the warning looked for below.
  hero([](Database& db) { db_exec(db, "INSERT INTO nowhere VALUES(1)"); });
  hero([](Database& db) { db_exec(db, "INSERT INTO pageloads(time, sessionid, requestedurl) VALUES('t', 's', 'a')"); });
  EXPECT_EQ(query_through_writer(hero, "SELECT requestedurl FROM pageloads"), (TextRows{{"a"}}));
  // Only the start of the line is compared, which leaves the rest of SQLite's message free to
  // vary.
  bool warned = false;
  for (const std::string& line : console.lines())
    warned = warned || line.starts_with("WARNING: lhn:dblogchan exception: user error (SQLite3 returned ErrorError");
  EXPECT_TRUE(warned);
}

TEST_F(PageLoadDatabasesTest, UnsafeNamesAreRefused) {
  // The last name holds a NUL byte, so its length of 29 is given explicitly: 4 for "Hero", 1 for
  // the NUL and 24 for the rest. Built from the literal alone, the string would end after "Hero".
  const std::string names[] = {"", ".ascension-log.sqlite3", "../Hero-1.ascension-log.sqlite3", "a/b",
                               std::string("Hero\0-1.ascension-log.sqlite3", 29)};
  for (const std::string& name : names) {
    bool ran = false;
    EXPECT_THROW(log_database_action(databases_, name, [&](Database&) { ran = true; }), LanternhopException) << name;
    EXPECT_FALSE(ran);
  }
  // A refused name must have no effect on the disk: even the directory for the raw logs is not
  // created.
  EXPECT_FALSE(fs::exists(raw_logs()));
}

TEST_F(PageLoadDatabasesTest, AFailedOpenIsReportedAndTriedAgain) {
  const std::string name = "Hero-2.ascension-log.sqlite3";
  fs::create_directories(raw_logs() / name);  // a directory where the file should be
  ConsoleCapture console;
  // A failed open reaches the caller as an exception, unlike a failed action, which is only
  // reported by the writer.
  EXPECT_ANY_THROW(log_database_action(databases_, name, [](Database&) {}));
  fs::remove(raw_logs() / name);
  EXPECT_EQ(query_through_writer(writer_of(name), "SELECT count(*) FROM pageloads"), (TextRows{{"0"}}));
  // Each comparison adds 0 or 1. Two lines mean that the line is printed for the failed attempt as
  // well, and that the failure did not leave the name marked as open.
  int opening_lines = 0;
  for (const std::string& line : console.lines()) opening_lines += line == "DB: Opening log database: " + name;
  EXPECT_EQ(opening_lines, 2);
}

TEST_F(PageLoadDatabasesTest, ReopeningKeepsTheRows) {
  const std::string name = "Hero-3.ascension-log.sqlite3";
  fs::create_directories(raw_logs());
  {
    // The inner scope closes this connection before the writer opens the same file.
    Database db = sqlite::open((raw_logs() / name).string());
    // The table is written out in full, so the layout of this existing file stays the same even if
    // kPageLoadsTable changes.
    db_exec(db,
            "CREATE TABLE pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TEXT NOT NULL, "
            "statusbefore TEXT, statusafter TEXT, statebefore TEXT, stateafter TEXT, sessionid TEXT NOT NULL, "
            "requestedurl TEXT NOT NULL, parameters TEXT, retrievedurl TEXT, pagetext TEXT);");
    db_exec(db, "INSERT INTO pageloads(time, sessionid, requestedurl) VALUES('t', 's', 'old')");
  }
  EXPECT_EQ(query_through_writer(writer_of(name), "SELECT requestedurl FROM pageloads"), (TextRows{{"old"}}));
}

// The rows that the database file alone holds, read from a copy without its
// write-ahead log.
TextRows rows_of_file_alone(const fs::path& path, const fs::path& scratch) {
  // Copying the bytes goes round SQLite, so whatever is still in the "-wal" file next to the
  // original is left out. Overwriting lets a test use the same scratch name again.
  fs::copy_file(path, scratch, fs::copy_options::overwrite_existing);
  Database db = sqlite::open(scratch.string());
  // The creation of the table can itself still be in the write-ahead log. The copy then has no
  // such table and the SELECT below would fail, so this case counts as no rows.
  if (db_query(db, "SELECT count(*) FROM sqlite_master WHERE name = 'pageloads'")[0][0].text() == "0") return {};
  TextRows rows;
  for (const ResultRow& row : db_query(db, "SELECT requestedurl FROM pageloads")) rows.push_back({row[0].text()});
  return rows;
}

TEST_F(PageLoadDatabasesTest, FoldingInPutsEveryRowIntoTheFile) {
  TempDir scratch;
  const std::string open = "Hero-1.ascension-log.sqlite3";
  auto hero = writer_of(open);
  hero([](Database& db) { db_exec(db, "INSERT INTO pageloads(time, sessionid, requestedurl) VALUES('t', 's', 'a')"); });
  // Waits until the row is committed. The next check then proves that a committed row is still
  // absent from the main file, without which the folding in would show nothing.
  ASSERT_EQ(query_through_writer(hero, "SELECT count(*) FROM pageloads"), (TextRows{{"1"}}));
  ASSERT_EQ(rows_of_file_alone(raw_logs() / open, scratch.path() / "copy"), TextRows{});
  // True means that the open writer did the folding; false, as for the closed database further
  // down, means that no writer had it open.
  EXPECT_TRUE(fold_in_page_load_database(databases_, open)) << "open here: through its writer";
  EXPECT_EQ(rows_of_file_alone(raw_logs() / open, scratch.path() / "copy"), (TextRows{{"a"}}));
  hero([](Database& db) { db_exec(db, "INSERT INTO pageloads(time, sessionid, requestedurl) VALUES('t', 's', 'b')"); });
  EXPECT_EQ(query_through_writer(hero, "SELECT requestedurl FROM pageloads"), (TextRows{{"a"}, {"b"}}))
      << "the writer goes on";

  // A database another run left with its rows in the log is folded in directly.
  const std::string closed = "Hero-2.ascension-log.sqlite3";
  {
    Database db = sqlite::open((scratch.path() / "origin").string());
    // Set before the switch to WAL, exclusive locking makes SQLite keep the index of the log in
    // memory instead of in a "-shm" file, so two files are all there is to copy.
    db_exec(db, "PRAGMA locking_mode = EXCLUSIVE;");
    db_exec(db, "PRAGMA journal_mode = WAL;");
    db_exec(db, kPageLoadsTable);
    db_exec(db, "INSERT INTO pageloads(time, sessionid, requestedurl) VALUES('t', 's', 'c')");
    // Both copies are made while the connection is open. Closing the last connection moves the log
    // into the database and deletes it, which would leave nothing to fold in.
    fs::copy_file(scratch.path() / "origin", raw_logs() / closed);
    // SQLite finds a log by the name of its database plus "-wal", so the copy has to be renamed
    // along with the database.
    fs::copy_file(scratch.path() / "origin-wal", raw_logs() / (closed + "-wal"));
  }
  ASSERT_EQ(rows_of_file_alone(raw_logs() / closed, scratch.path() / "copy"), TextRows{});
  EXPECT_FALSE(fold_in_page_load_database(databases_, closed));
  EXPECT_EQ(rows_of_file_alone(raw_logs() / closed, scratch.path() / "copy"), (TextRows{{"c"}}));
}

TEST_F(PageLoadDatabasesTest, AHeldDatabaseIsClosedAndItsRowsWaitForTheHoldToEnd) {
  TempDir scratch;
  const std::string name = "Hero-1.ascension-log.sqlite3";
  const fs::path file = raw_logs() / name;
  auto hero = writer_of(name);
  ConsoleCapture console;
  hero([](Database& db) { db_exec(db, "INSERT INTO pageloads(time, sessionid, requestedurl) VALUES('t', 's', 'a')"); });

  // The hold is granted only after the queued row is written and the file closed, so the file can
  // be read directly on the next line without waiting.
  std::unique_ptr<LogDatabaseHold> hold = hold_page_load_database(databases_, name);
  EXPECT_EQ(rows_of_file_alone(file, scratch.path() / "copy"), (TextRows{{"a"}})) << "queued rows written first";
  EXPECT_FALSE(fs::exists(file.string() + "-wal")) << "the file is closed";
  EXPECT_THROW(hold_page_load_database(databases_, name), LanternhopException);
  EXPECT_FALSE(fold_in_page_load_database(databases_, name)) << "nothing of it is open";

  // Logging during a hold neither throws nor opens the file: the row stays queued, which the
  // unchanged file and the missing "-wal" show.
  hero([](Database& db) { db_exec(db, "INSERT INTO pageloads(time, sessionid, requestedurl) VALUES('t', 's', 'b')"); });
  EXPECT_EQ(rows_of_file_alone(file, scratch.path() / "copy"), (TextRows{{"a"}}));
  EXPECT_FALSE(fs::exists(file.string() + "-wal")) << "the row waits";

  // Ending the hold lets the waiting row through. That takes a second opening, hence the two equal
  // console lines expected below.
  hold.reset();
  EXPECT_EQ(query_through_writer(hero, "SELECT requestedurl FROM pageloads"), (TextRows{{"a"}, {"b"}}));
  EXPECT_EQ(console.lines(), std::vector<std::string>(2, "DB: Opening log database: " + name));
}

DatabaseAction insert_row(const std::string& url) {
  // The URL is captured by value because the action runs later on the writer, when the caller's
  // string may be gone.
  return [url](Database& db) {
    db_exec(db, "INSERT INTO pageloads(time, sessionid, requestedurl) VALUES('t', 's', ?)", {url});
  };
}

// The requested URLs of a database that no writer has open, in row order.
TextRows urls_of_closed(const fs::path& file) {
  Database db = sqlite::open_existing(file.string());
  TextRows rows;
  for (const ResultRow& row : db_query(db, "SELECT requestedurl FROM pageloads ORDER BY idx"))
    rows.push_back({row[0].text()});
  return rows;
}

std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// With no idle while at all, the writer closes whenever its queue runs dry, in the
// midst of a burst: each row still lands once, in order.
TEST_F(PageLoadDatabasesTest, AnIdleDatabaseIsClosedWithItsWriterAndOpenedAgainByItsNextRow) {
  const std::string name = "Hero-1.ascension-log.sqlite3";
  const std::string opening = "DB: Opening log database: " + name;
  const std::string closed = "DB: Closed idle log database: " + name;
  OpenPageLoadDatabases databases(PageLoadDatabaseLimits{0ms, kMaxOpenPageLoadDatabases});
  auto hero = writer_of(databases, name);
  // Counted before the first action of this test. Writers of other tests may still be ending, so
  // the later check asks for at most this number, not for exactly this number.
  const std::size_t writersBefore = testing::threads_named("lhn:dblogchan");  // of other tests
  ConsoleCapture console;
  // Both counts come from one snapshot of the console. Equal counts alone would also hold before
  // the first opening, as 0 == 0, so a least number of closings is required too.
  auto all_closed = [&](std::size_t atLeast) {
    std::vector<std::string> lines = console.lines();
    return count_of(lines, closed) == count_of(lines, opening) && count_of(lines, closed) >= atLeast;
  };
  TextRows expected;
  for (std::size_t round = 1; round <= 2; ++round) {
    for (int i = 0; i < 100; ++i) {
      // The rows run from "1/0" to "2/99", 200 in all and each different, so a lost, doubled or
      // misplaced row shows in the comparison.
      expected.push_back({std::to_string(round) + "/" + std::to_string(i)});
      hero(insert_row(*expected.back()[0]));
    }
    ASSERT_TRUE(testing::eventually([&] { return all_closed(round); })) << "every writer ends";
  }
  EXPECT_EQ(urls_of_closed(raw_logs() / name), expected);
  EXPECT_FALSE(fs::exists(raw_logs() / (name + "-wal"))) << "closed whole";
  EXPECT_TRUE(testing::eventually([&] { return testing::threads_named("lhn:dblogchan") <= writersBefore; }))
      << "no writer of this table is left";
  EXPECT_FALSE(fold_in_page_load_database(databases, name)) << "not open here: folded in directly";

  hero(insert_row("later"));
  // The 200 rows of the two rounds and this one make 201, so reopening continued the old file.
  EXPECT_EQ(query_through_writer(hero, "SELECT count(*) FROM pageloads"), (TextRows{{"201"}}));
  EXPECT_TRUE(testing::eventually([&] { return all_closed(3); }));
}

// Past the bound the database unused longest is closed, its queued rows first.
TEST_F(PageLoadDatabasesTest, PastTheBoundTheDatabaseUnusedLongestIsClosed) {
  // At most two databases may be open. The idle limit stays at its normal value, so that closings
  // for idleness do not mix with those for the bound.
  OpenPageLoadDatabases databases(PageLoadDatabaseLimits{kPageLoadDatabaseIdleLimit, 2});
  auto file = [](char hero) { return std::string(1, hero) + "-1.ascension-log.sqlite3"; };
  ConsoleCapture console;
  // A and B are opened, and the second A only makes A the more recently used. C then pushes out B,
  // and the last B pushes out A, which is the order of the lines expected below.
  for (char hero : {'A', 'B', 'A', 'C', 'B'}) writer_of(databases, file(hero))(insert_row(std::string(1, hero)));
  EXPECT_EQ(query_through_writer(writer_of(databases, file('B')), "SELECT requestedurl FROM pageloads"),
            (TextRows{{"B"}, {"B"}}));
  EXPECT_EQ(urls_of_closed(raw_logs() / file('A')), (TextRows{{"A"}, {"A"}})) << "closed after its rows";
  EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                 "DB: Opening log database: " + file('A'),
                                 "DB: Opening log database: " + file('B'),
                                 "DB: Closing log database: " + file('B') + " (2 are open)",
                                 "DB: Opening log database: " + file('C'),
                                 "DB: Closing log database: " + file('A') + " (2 are open)",
                                 "DB: Opening log database: " + file('B'),
                             }));
}

TEST_F(PageLoadDatabasesTest, FoldingInAMissingDatabaseCreatesNothing) {
  fs::create_directories(raw_logs());
  ConsoleCapture console;
  // Opening a missing SQLite file normally creates it, so the empty directory is checked as well
  // as the exception.
  EXPECT_ANY_THROW(fold_in_page_load_database(databases_, "Nobody-1.ascension-log.sqlite3"));
  EXPECT_TRUE(fs::is_empty(raw_logs()));
  EXPECT_THROW(fold_in_page_load_database(databases_, "../Hero-1.ascension-log.sqlite3"), LanternhopException);
}

}  // namespace
}  // namespace lanternhop
