#include "proxy/database_writer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/database_access.h"
#include "foundation/one_shot.h"
#include "foundation/wal_checkpoint.h"
#include "support/console_capture.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

using testing::ConsoleCapture;
using testing::ScopedEnv;
using testing::TempDir;

class DatabaseWriterTest : public ::testing::Test {
 protected:
  DatabaseWriterTest() : data_("LANTERNHOP_DIRECTORY", dir_.str().c_str()) {
    Database db = open_database("sqlite3 log", "w.sqlite3");
    db_exec(db, "CREATE TABLE t(v TEXT NOT NULL UNIQUE);");
    checkpoint_wal(db);  // the write-ahead log starts empty
    writer_ = start_database_writer("test:writer", std::move(db));
  }

  // Keeps the writer inside one row until the gate opens, so that what is queued
  // meanwhile waits for it as one burst.
  void hold_writer() {
    OneShot<bool> entered;
    writer_.push(DatabaseAction([entered, gate = gate_](Database&) {
      entered.fill(true);
      gate.wait();
    }));
    entered.wait();
  }

  void insert(const std::string& value) {
    writer_.push(DatabaseAction([this, value](Database& db) {
      inTransaction_.push_back(sqlite::in_transaction(db));
      db_exec(db, "INSERT INTO t VALUES(?);", {value});
    }));
  }

  // The values in the table and the frames in the write-ahead log (each commit
  // adds the pages it changed), read by work on its own after everything before it.
  std::pair<std::vector<std::string>, std::string> table_and_log_frames() {
    OneShot<std::pair<std::vector<std::string>, std::string>> seen;
    writer_.push(DatabaseWork::on_its_own([seen](Database& db) {
      std::vector<std::string> values;
      for (const ResultRow& row : db_query(db, "SELECT v FROM t ORDER BY rowid;")) values.push_back(*row[0].text());
      std::vector<ResultRow> frames = db_query(db, "PRAGMA wal_checkpoint(PASSIVE);");
      seen.fill({values, *frames[0][1].text()});
    }));
    return seen.wait();
  }

  TempDir dir_;
  ScopedEnv data_;
  DatabaseQueue writer_;
  OneShot<bool> gate_;
  std::vector<bool> inTransaction_;  // touched by the writer only, read after it has answered
};

TEST_F(DatabaseWriterTest, ABurstIsOneCommitAndAFailingRowLosesOnlyItself) {
  std::vector<std::string> expected;
  hold_writer();
  for (int i = 0; i < 40; ++i) {
    insert("r" + std::to_string(i));
    expected.push_back("r" + std::to_string(i));
    if (i == 20) insert("r3");  // breaks the unique column
  }
  ConsoleCapture console;
  gate_.fill(true);
  auto [values, frames] = table_and_log_frames();

  EXPECT_EQ(values, expected);
  // One commit of a few pages; a commit per row would leave at least 40 frames.
  EXPECT_LT(std::stoi(frames), 10) << frames;
  const std::vector<std::string> lines = console.lines();
  auto warnings = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("WARNING: test:writer exception: ");
  });
  EXPECT_EQ(warnings, 1);

  // A row that finds nothing beside it is committed on its own, at once.
  insert("lone");
  EXPECT_EQ(table_and_log_frames().first.back(), "lone");
  ASSERT_EQ(inTransaction_.size(), 42u);
  EXPECT_TRUE(std::all_of(inTransaction_.begin(), inTransaction_.end() - 1, [](bool in) { return in; }));
  EXPECT_FALSE(inTransaction_.back());
}

}  // namespace
}  // namespace lanternhop
