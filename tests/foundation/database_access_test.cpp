/*
 * Checks the layer over SQLite against real database files: the settings a connection gets, how
 * parameters and results pass as text, and which errors and console lines a failure gives. The
 * fixture points LANTERNHOP_DIRECTORY at a temporary directory, open_database makes or opens a
 * file there by kind and name, and db_exec, db_exec_kept and db_query run statements on it.
 * Databases opened this way are locked exclusively, so a test that needs a second connection has
 * to reckon with the first one still holding the file.
 */
#include "foundation/database_access.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/data_directories.h"
#include "foundation/lanternhop_exception.h"
#include "support/console_capture.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

using testing::ConsoleCapture;
using testing::ScopedEnv;
using testing::TempDir;

// The single value of a one-row, one-column query.
std::optional<std::string> single(Database& db, const std::string& sql, const DbParameters& parameters = {}) {
  // No row at all must not look like a NULL value, which is returned as an empty optional, so any
  // other shape throws.
  auto rows = db_query(db, sql, parameters);
  if (rows.size() != 1 || rows[0].size() != 1) throw std::runtime_error("not a single value: " + sql);
  return rows[0][0].text();
}

// base_ is built from dir_ and so has to be declared after it; members are destroyed in reverse
// order, which ends the setting before the directory it names.
class DatabaseAccessTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv base_{"LANTERNHOP_DIRECTORY", dir_.str().c_str()};
};

TEST_F(DatabaseAccessTest, OpenedDatabaseHasTheStandardSettings) {
  Database db = open_database("sqlite3 log", "Somebody-12.ascension-log.sqlite3");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "logs/raw/Somebody-12.ascension-log.sqlite3"));
  // The first standard PRAGMA asks for 1000 ms; the connection must keep 10 000.
  EXPECT_EQ(single(db, "PRAGMA busy_timeout;"), "10000");
  EXPECT_EQ(single(db, "PRAGMA journal_mode;"), "wal");
  EXPECT_EQ(single(db, "PRAGMA locking_mode;"), "exclusive");
  EXPECT_EQ(single(db, "PRAGMA checkpoint_fullfsync;"), "1");
}

TEST_F(DatabaseAccessTest, WriteToADatabaseHeldByAnotherConnectionIsBusy) {
  Database holder = open_database("sqlite3 log", "held.sqlite3");
  db_exec(holder, "CREATE TABLE t(x)");  // exclusive locking: the lock is kept from here on
  // Opened without open_database, which would fail on the held file with DataDirectoryInUse before
  // the statement under test could run.
  Database other = sqlite::open(path_for_kind("sqlite3 log", "held.sqlite3"));
  sqlite::set_busy_timeout(other, std::chrono::milliseconds(1));
  ConsoleCapture console;
  try {
    db_exec(other, "BEGIN IMMEDIATE");
    FAIL() << "the write lock was granted";
  } catch (const UserError& e) {
    EXPECT_EQ(error_text(e), "user error (SQLite3 returned ErrorBusy while attempting to perform step.)");
  }
}

// Each lanternhop keeps its databases locked for its whole run, so a second one on
// the same data directory hears that, not a failed query.
TEST_F(DatabaseAccessTest, ADatabaseAnotherConnectionHoldsNamesTheDataDirectoryInUse) {
  Database holder = open_database("sqlite3 chatlog", "chat-log.sqlite3");
  ConsoleCapture console;
  try {
    open_database("sqlite3 chatlog", "chat-log.sqlite3");
    FAIL() << "opened a database another connection holds";
  } catch (const DataDirectoryInUse& e) {
    EXPECT_EQ(std::string(e.what()), "the data directory " + dir_.str() + "/ is in use by another lanternhop (it holds " +
                                         dir_.str() + "/logs/chat/chat-log.sqlite3); LANTERNHOP_DIRECTORY can point " +
                                         "this one at another directory");
  }
  EXPECT_EQ(console.lines(), std::vector<std::string>{}) << "no db exception lines";
}

TEST_F(DatabaseAccessTest, ResultValuesAsText) {
  Database db = open_database("state", "values.sqlite3");
  auto rows = db_query(db, "SELECT -5, NULL, CAST(? AS TEXT), 9223372036854775807, ''",
                       {std::string("a\0b", 3)});
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].size(), 5u);
  EXPECT_EQ(rows[0][0].text(), "-5");
  EXPECT_EQ(rows[0][1].text(), std::nullopt);
  EXPECT_EQ(rows[0][2].text(), std::string("a\0b", 3));  // a zero byte does not end the text
  EXPECT_EQ(rows[0][3].text(), "9223372036854775807");
  EXPECT_EQ(rows[0][4].text(), "");  // empty text is present, not NULL
}

TEST_F(DatabaseAccessTest, ParametersAreBoundAsTextWithEveryByteOrAsNull) {
  Database db = open_database("state", "params.sqlite3");
  // The blob cast makes length count bytes: for a text SQLite counts the characters before the
  // first zero byte, which would give 1 here instead of 3.
  auto rows = db_query(db, "SELECT typeof(?1), length(CAST(?1 AS BLOB)), ?2 IS NULL, typeof(?3)",
                       {std::string("x\0y", 3), std::nullopt, std::string("42")});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].text(), "text");
  EXPECT_EQ(rows[0][1].text(), "3");
  EXPECT_EQ(rows[0][2].text(), "1");
  EXPECT_EQ(rows[0][3].text(), "text");  // digits stay text, never become an integer
}

TEST_F(DatabaseAccessTest, FloatAndBlobFailOnlyWhenRead) {
  Database db = open_database("state", "odd.sqlite3");
  ConsoleCapture console;
  std::vector<ResultRow> rows;
  // A row may hold a float or a blob without harm; the type is judged in text(), so the integer
  // beside them can still be read.
  ASSERT_NO_THROW(rows = db_query(db, "SELECT 1.5, x'00', 7"));
  EXPECT_NO_THROW(db_exec(db, "SELECT 1.5"));
  EXPECT_EQ(rows[0][2].text(), "7");
  for (int i : {0, 1}) {
    try {
      rows[0][i].text();
      ADD_FAILURE() << "column " << i << " was read";
    } catch (const LanternhopException& e) {
      EXPECT_EQ(e.text(), "Internal error: Unexpected database contents");
    }
  }
  EXPECT_TRUE(console.lines().empty());
}

TEST_F(DatabaseAccessTest, RowsComeInDeliveryOrder) {
  Database db = open_database("state", "order.sqlite3");
  db_exec(db, "CREATE TABLE t(x)");
  // Rowids follow insertion here, b 1, a 2, c 3, so descending order gives c, a, b, which is
  // neither sorted nor the order of insertion.
  for (const char* value : {"b", "a", "c"}) db_exec(db, "INSERT INTO t VALUES (?)", {value});
  auto rows = db_query(db, "SELECT x FROM t ORDER BY rowid DESC");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0].text(), "c");
  EXPECT_EQ(rows[1][0].text(), "a");
  EXPECT_EQ(rows[2][0].text(), "b");
}

// Each failure: two warning lines, the error raised unchanged, and the statement
// finalized (the connection still closes).
TEST_F(DatabaseAccessTest, FailuresLogTwoWarningsAndReraise) {
  // The three statements fail at different stages: the 1 clashes with the row inserted below,
  // SELEC does not parse, and the second parameter has no placeholder to go to.
  struct Case {
    const char* why;
    std::string sql;
    DbParameters parameters;
    std::string error;
  } cases[] = {
      {"fails while stepping", "INSERT INTO u VALUES (?)", {"1"},
       "user error (SQLite3 returned ErrorConstraint while attempting to perform step.)"},
      {"fails while preparing", "SELEC 1", {},
       "user error (SQLite3 returned ErrorError while attempting to perform prepare \"SELEC 1\": near \"SELEC\": "
       "syntax error)"},
      {"fails while binding", "SELECT ?", {"1", "2"},
       "user error (SQLite3 returned ErrorRange while attempting to perform bind text.)"},
  };
  using Exec = void (*)(Database&, const std::string&, const DbParameters&);
  for (Exec exec : {Exec{db_exec}, Exec{db_exec_kept}}) {
    Database db = open_database("state", "failing.sqlite3");
    // The second round opens the same file again, so the table and its row may already be there.
    db_exec(db, "CREATE TABLE IF NOT EXISTS u(x UNIQUE)");
    db_exec(db, "INSERT OR IGNORE INTO u VALUES ('1')");
    for (const auto& c : cases) {
      ConsoleCapture console;
      try {
        exec(db, c.sql, c.parameters);
        ADD_FAILURE() << c.why << ": no error";
      } catch (const UserError& e) {
        EXPECT_EQ(error_text(e), c.error) << c.why;
      }
      EXPECT_EQ(console.lines(), (std::vector<std::string>{"WARNING: db exception: " + c.error,
                                                           "WARNING:   for query: " + c.sql}))
          << c.why;
    }
    EXPECT_NO_THROW(sqlite::close(db)) << "a failed statement was left unfinalized";
  }
}

TEST_F(DatabaseAccessTest, AKeptStatementRunsAgainWithOnlyItsNewParameters) {
  Database db = open_database("state", "kept.sqlite3");
  db_exec(db, "CREATE TABLE t(x UNIQUE, y)");
  const std::string insert = "INSERT INTO t VALUES (?, ?)";
  {
    // This text is gone before the statement runs again, so the kept statement must not depend on
    // the caller's memory.
    std::string first = "a";
    db_exec_kept(db, insert, {first, std::string("1")});
  }
  ConsoleCapture console;
  // The repeated a breaks the UNIQUE rule, so the kept statement ends in an error; the next run
  // must still start afresh.
  EXPECT_THROW(db_exec_kept(db, insert, {std::string("a"), std::string("2")}), UserError);
  // The earlier texts are gone: a parameter not given now must be NULL, not one of theirs.
  db_exec_kept(db, insert, {std::string("b")});
  auto rows = db_query(db, "SELECT x, y FROM t ORDER BY rowid");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1].text(), "1");
  EXPECT_EQ(rows[1][0].text(), "b");
  // The 2 given for y in the failed run must not turn up here.
  EXPECT_EQ(rows[1][1].text(), std::nullopt);
  EXPECT_NO_THROW(sqlite::close(db)) << "the kept statement kept the connection open";
}

TEST_F(DatabaseAccessTest, OpeningAFileThatIsNotADatabaseFailsWithoutAHandle) {
  std::string path = path_for_kind("state", "garbage.sqlite3");
  // The stream is a temporary, closed at the end of this line, so the bytes are in the file before
  // SQLite looks at it.
  std::ofstream(path) << std::string(4096, 'g');
  ConsoleCapture console;
  try {
    open_database("state", "garbage.sqlite3");
    FAIL() << "opened";
  } catch (const UserError& e) {
    EXPECT_NE(e.message().find("SQLite3 returned ErrorNotADatabase"), std::string::npos) << e.message();
  }
  auto lines = console.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("WARNING: db exception: user error (SQLite3 returned ErrorNotADatabase", 0), 0u);
  EXPECT_EQ(lines[1].rfind("WARNING:   for query: PRAGMA", 0), 0u);
}

}  // namespace
}  // namespace lanternhop
