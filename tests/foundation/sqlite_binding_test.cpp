/*
 * Checks the thin layer over the SQLite library against a real database file in a temporary
 * directory. Statements go through prepare, bind, step, columns and finalize, and a failure at any
 * of these surfaces as a UserError whose message names the result code and the operation. Further
 * tests cover ownership: a statement must be finalized before its connection can be closed, and
 * one left behind by an exception is finalized by its owner. Memory counts from the library show
 * that nothing stays allocated.
 */
#include "foundation/sqlite_binding.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <limits>

#include "foundation/lanternhop_exception.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

using testing::TempDir;

// The message of the UserError that `action` raises, or a marker when it raises none.
template <class Action>
std::string failure_of(Action action) {
  // Only a UserError is turned into text. Any other exception passes through and fails the test
  // that called this.
  try {
    action();
  } catch (const UserError& e) {
    return e.message();
  }
  return "<no failure>";
}

// Gives each test its own directory and an open database in it, so tables made by one test are not
// seen by another.
class SqliteBindingTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.str() + "/" + name; }
  void exec(const std::string& sql) {
    Statement stmt = sqlite::prepare(db_, sql);
    // Rows are stepped over and dropped until Done. A failing step raises, so the loop cannot run
    // on after an error.
    while (sqlite::step(stmt) == StepResult::Row) {
    }
    // Finalized by hand so that a failure here is raised to the test as well.
    sqlite::finalize(stmt);
  }
  // All rows of a query with the given parameters.
  std::vector<std::vector<SQLData>> rows(const std::string& sql, const std::vector<SQLData>& values = {}) {
    Statement stmt = sqlite::prepare(db_, sql);
    sqlite::bind(stmt, values);
    std::vector<std::vector<SQLData>> result;
    while (sqlite::step(stmt) == StepResult::Row) result.push_back(sqlite::columns(stmt));
    sqlite::finalize(stmt);
    return result;
  }

  // Must stay declared before db_: members are initialised in order, and path() needs the
  // directory when db_ is opened. Destruction runs the other way, so the connection goes before
  // its directory.
  TempDir dir_;
  Database db_ = sqlite::open(path("test.sqlite3"));
};

TEST_F(SqliteBindingTest, OpenInAMissingDirectoryNamesThePathAndLeavesNothingOpen) {
  std::string missing = path("no-such-dir/x.sqlite3");
  // The fixture's connection has set the library up, so only the failed open is measured.
  sqlite3_int64 before = sqlite3_memory_used();
  EXPECT_EQ(failure_of([&] { sqlite::open(missing); }),
            "SQLite3 returned ErrorCan'tOpen while attempting to perform open \"" + missing + "\".");
  // SQLite usually hands back a connection object even when opening fails, and it must be closed
  // like any other; a forgotten one would show up here as extra memory.
  EXPECT_EQ(sqlite3_memory_used(), before) << "the failed connection was not released";
}

TEST_F(SqliteBindingTest, OpenFailureQuotesThePathInTextForm) {
  // A double quote and the byte 233 (é) are escaped in the message.
  std::string missing = path("gone\"\xE9/x.sqlite3");
  std::string shown = dir_.str() + "/gone\\\"\\233/x.sqlite3";
  EXPECT_EQ(failure_of([&] { sqlite::open(missing); }),
            "SQLite3 returned ErrorCan'tOpen while attempting to perform open \"" + shown + "\".");
}

TEST_F(SqliteBindingTest, PathWithAZeroByteIsRefusedRatherThanCut) {
  // Cut at the zero byte the path would name a different file, test.sqlite3.
  std::string cut = path("test.sqlite3") + std::string("\0x", 2);
  // The label shows the zero byte as \NUL followed by the x, so the reader sees the whole refused
  // path and not the shorter one.
  EXPECT_EQ(failure_of([&] { sqlite::open(cut); }),
            "SQLite3 returned ErrorCan'tOpen while attempting to perform open \"" + path("test.sqlite3") +
                "\\NULx\".");
}

TEST_F(SqliteBindingTest, OpenExistingNeverCreatesTheFile) {
  std::string missing = path("missing.sqlite3");
  EXPECT_EQ(failure_of([&] { sqlite::open_existing(missing); }),
            "SQLite3 returned ErrorCan'tOpen while attempting to perform open \"" + missing + "\".");
  // A plain open would create an absent file, so the raised error alone would not show that the
  // disk was left untouched.
  EXPECT_FALSE(std::filesystem::exists(missing));
  exec("CREATE TABLE t(x)");
  Database again = sqlite::open_existing(path("test.sqlite3"));
  // Finding the table through the second connection proves that it opened the fixture's file and
  // not an empty one.
  Statement stmt = sqlite::prepare(again, "SELECT count(*) FROM t");
  EXPECT_EQ(sqlite::step(stmt), StepResult::Row);
  sqlite::finalize(stmt);
}

// A failed prepare quotes its SQL and, after a colon, adds the library's own message. A failed
// step ends with a full stop and has neither.
TEST_F(SqliteBindingTest, SyntaxErrorCarriesTheLibraryMessageNamingTheToken) {
  EXPECT_EQ(failure_of([&] { sqlite::prepare(db_, "SELEC 1"); }),
            "SQLite3 returned ErrorError while attempting to perform prepare \"SELEC 1\": "
            "near \"SELEC\": syntax error");
}

TEST_F(SqliteBindingTest, SqlTravelsAsUtf8AndTheMessageComesBackAsCharacters) {
  // The label shows the character in text form; the library's message, read as
  // UTF-8, gives back the one character 233 it was sent.
  EXPECT_EQ(failure_of([&] { sqlite::prepare(db_, "\xE9"); }),
            "SQLite3 returned ErrorError while attempting to perform prepare \"\\233\": near \"\xE9\": syntax error");
}

TEST_F(SqliteBindingTest, OnlyTheFirstStatementOfATextIsCompiled) {
  auto result = rows("SELECT 1; SELECT 2");
  // SELECT 2 is dropped without an error, so a caller with several statements has to prepare each
  // one separately.
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0], (std::vector<SQLData>{SQLInteger{1}}));
}

// SQLite compiles a text holding only blanks and comments to a null statement. Stepping that is
// reported as misuse, while finalizing it does nothing.
TEST_F(SqliteBindingTest, EmptyStatementStepsToMisuseAndFinalizesCleanly) {
  Statement stmt = sqlite::prepare(db_, "  -- nothing here");
  EXPECT_EQ(failure_of([&] { sqlite::step(stmt); }),
            "SQLite3 returned ErrorMisuse while attempting to perform step.");
  EXPECT_NO_THROW(sqlite::finalize(stmt));
}

TEST_F(SqliteBindingTest, BindStopsAtTheFirstFailureKeepingEarlierValues) {
  Statement stmt = sqlite::prepare(db_, "SELECT ?, ?");
  // The third value has no parameter; its own bind kind names the failure.
  EXPECT_EQ(failure_of([&] { sqlite::bind(stmt, {SQLInteger{7}, SQLText{"a"}, SQLBlob{"b"}}); }),
            "SQLite3 returned ErrorRange while attempting to perform bind blob.");
  // The failed bind did not spoil the statement: it still runs with the two values that were set
  // before the failure.
  ASSERT_EQ(sqlite::step(stmt), StepResult::Row);
  EXPECT_EQ(sqlite::columns(stmt), (std::vector<SQLData>{SQLInteger{7}, SQLText{"a"}}));
  sqlite::finalize(stmt);
}

TEST_F(SqliteBindingTest, EachBindKindNamesItsOwnFailure) {
  // With no parameters at all, even the first position is out of range, so each kind of value
  // fails in its own bind call and the label tells which one was chosen.
  Statement stmt = sqlite::prepare(db_, "SELECT 1");
  const std::pair<SQLData, const char*> table[] = {
      {SQLInteger{1}, "bind int64"}, {SQLFloat{1.0}, "bind double"}, {SQLText{"t"}, "bind text"},
      {SQLBlob{"b"}, "bind blob"},   {SQLNull{}, "bind null"},
  };
  for (const auto& [value, label] : table) {
    EXPECT_EQ(failure_of([&] { sqlite::bind(stmt, {value}); }),
              std::string("SQLite3 returned ErrorRange while attempting to perform ") + label + ".");
  }
}

// A short list of values is not an error; the parameters left over read as NULL.
TEST_F(SqliteBindingTest, UnboundParametersAreNull) {
  auto result = rows("SELECT ?, ?, ?", {SQLInteger{1}});
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0], (std::vector<SQLData>{SQLInteger{1}, SQLNull{}, SQLNull{}}));
}

TEST_F(SqliteBindingTest, ValuesRoundTripByStorageClass) {
  // The column has no declared type, so SQLite applies no conversion and each value keeps the
  // storage class it was bound with.
  exec("CREATE TABLE v(x)");
  const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  const SQLData stored[] = {
      SQLInteger{-1},
      SQLInteger{lowest},                           // full 64 bits, not 32
      SQLFloat{0.1},
      SQLText{""},                                  // empty text stays text, not NULL
      SQLBlob{""},                                  // empty blob stays a blob, not NULL
      SQLBlob{std::string("\0\x01\0\xFF", 4)},      // zero bytes inside a blob are kept
      SQLText{"caf\xE9"},                           // bytes, not re-encoded
      SQLNull{},
  };
  for (const SQLData& value : stored) {
    Statement insert = sqlite::prepare(db_, "INSERT INTO v VALUES (?)");
    sqlite::bind(insert, {value});
    EXPECT_EQ(sqlite::step(insert), StepResult::Done);
    sqlite::finalize(insert);
  }
  // Ordering by rowid gives back the order of insertion, so row i can be compared with stored[i].
  auto result = rows("SELECT x FROM v ORDER BY rowid");
  ASSERT_EQ(result.size(), std::size(stored));
  // Text and blob are different cases of SQLData, so an empty text coming back as an empty blob or
  // as NULL would fail here.
  for (std::size_t i = 0; i < result.size(); ++i) EXPECT_EQ(result[i], std::vector<SQLData>{stored[i]}) << i;
}

TEST_F(SqliteBindingTest, TextKeepsZeroBytesStoredAndRead) {
  exec("CREATE TABLE t(x)");
  Statement insert = sqlite::prepare(db_, "INSERT INTO t VALUES (?)");
  sqlite::bindText(insert, 1, std::string("a\0b", 3));
  sqlite::step(insert);
  sqlite::finalize(insert);
  // length of a text stops counting at the first zero byte and would give 1; the cast to a blob
  // makes it count all three bytes.
  auto result = rows("SELECT length(CAST(x AS BLOB)), x FROM t");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0], (std::vector<SQLData>{SQLInteger{3}, SQLText{std::string("a\0b", 3)}}));
}

TEST_F(SqliteBindingTest, TransientCopyOutlivesTheCallersBuffer) {
  Statement stmt = sqlite::prepare(db_, "SELECT ?");
  {
    std::string value(1000, 'q');
    sqlite::bindText(stmt, 1, value);
    // Overwriting the text and then leaving the scope makes sure that a statement which had kept
    // only a pointer would not read the q characters any more.
    value.assign(1000, 'z');
  }
  ASSERT_EQ(sqlite::step(stmt), StepResult::Row);
  // Columns are counted from 0, while the parameter bound above is number 1.
  EXPECT_EQ(sqlite::column(stmt, 0), SQLData(SQLText{std::string(1000, 'q')}));
  sqlite::finalize(stmt);
}

TEST_F(SqliteBindingTest, StatementWithoutResultColumnsGivesNoColumns) {
  exec("CREATE TABLE t(x)");
  Statement stmt = sqlite::prepare(db_, "INSERT INTO t VALUES (1)");
  // Asked before any step: the empty result comes from the kind of statement, not from its having
  // finished.
  EXPECT_TRUE(sqlite::columns(stmt).empty());
  sqlite::finalize(stmt);
}

// SQLite's finalize returns the error of the last failed step once more. It frees the statement
// all the same, so the raised error must not be taken as a reason to finalize again.
TEST_F(SqliteBindingTest, FinalizeAfterAFailedStepReportsItAgainAndStillReleases) {
  exec("CREATE TABLE u(x UNIQUE)");
  exec("INSERT INTO u VALUES (1)");
  Statement stmt = sqlite::prepare(db_, "INSERT INTO u VALUES (1)");
  EXPECT_EQ(failure_of([&] { sqlite::step(stmt); }),
            "SQLite3 returned ErrorConstraint while attempting to perform step.");
  EXPECT_EQ(failure_of([&] { sqlite::finalize(stmt); }),
            "SQLite3 returned ErrorConstraint while attempting to perform finalize.");
  // Released despite the failure: nothing keeps the connection from closing.
  EXPECT_NO_THROW(sqlite::close(db_));
}

TEST_F(SqliteBindingTest, CloseWithAnOpenStatementFailsAndKeepsTheConnectionUsable) {
  Statement stmt = sqlite::prepare(db_, "SELECT 1");
  // SQLite refuses to close while a statement is open. The wrapper must then keep its handle, or
  // the steps below would have no connection to work on.
  EXPECT_EQ(failure_of([&] { sqlite::close(db_); }),
            "SQLite3 returned ErrorBusy while attempting to perform close: unable to close due to unfinalized "
            "statements or unfinished backups");
  ASSERT_EQ(sqlite::step(stmt), StepResult::Row);
  EXPECT_EQ(sqlite::columns(stmt), std::vector<SQLData>{SQLInteger{1}});
  sqlite::finalize(stmt);
  EXPECT_NO_THROW(sqlite::close(db_));
  EXPECT_FALSE(db_.is_open());
}

// The exception leaves the block before any finalize call, so only the destructor of stmt can
// release the statement. If it did not, the close below would fail as busy.
TEST_F(SqliteBindingTest, StatementLeftOnAnErrorPathIsFinalizedByItsOwner) {
  exec("CREATE TABLE u(x UNIQUE)");
  exec("INSERT INTO u VALUES (1)");
  EXPECT_THROW(
      {
        Statement stmt = sqlite::prepare(db_, "INSERT INTO u VALUES (1)");
        sqlite::step(stmt);
      },
      UserError);
  EXPECT_NO_THROW(sqlite::close(db_));
}

TEST_F(SqliteBindingTest, ConnectionDroppedBeforeItsStatementIsFreedWithIt) {
  sqlite3_int64 before = sqlite3_memory_used();
  {
    // Declared outside the inner block so that it outlives the connection it is prepared on.
    Statement stmt;
    {
      Database other = sqlite::open(path("other.sqlite3"));
      stmt = sqlite::prepare(other, "SELECT 1");
    }
    // The connection lingers only as long as its statement does, and stays usable.
    EXPECT_EQ(sqlite::step(stmt), StepResult::Row);
  }
  // Back to the count taken before the second database was opened: the end of stmt released both
  // the statement and the connection it had kept alive.
  EXPECT_EQ(sqlite3_memory_used(), before);
}

TEST_F(SqliteBindingTest, ClosedConnectionIsMisuseNotACrash) {
  sqlite::close(db_);
  EXPECT_EQ(failure_of([&] { sqlite::prepare(db_, "SELECT 1"); }),
            "SQLite3 returned ErrorMisuse while attempting to perform prepare \"SELECT 1\".");
  // Closing a second time is allowed and does nothing, so cleanup code need not ask whether the
  // connection is still open.
  EXPECT_NO_THROW(sqlite::close(db_));
}

}  // namespace
}  // namespace lanternhop
