/*
 * Runs the pass that turns the page-load databases of a character's earlier ascensions into bzip2
 * archives, on real SQLite files in a temporary directory. Helpers build databases that are
 * closed, crashed or still open, and read rows back from databases and archives through copies, so
 * that looking never changes what is tested. The pass is steered through CompressionSupport: its
 * pause is counted or made to stop, and its step hook throws, sends rows or alters files at a
 * chosen point. The rule behind most tests is that the database goes only after a checked archive
 * stands under its final name, so each row survives in one of the two.
 */
#include "proxy/log_archive_compression.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "foundation/database_access.h"
#include "foundation/page_load_writer.h"
#include "foundation/text_form.h"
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
using namespace std::chrono_literals;
using testing::bunzip2_bytes;
using testing::ConsoleCapture;
using testing::query_through_writer;
using testing::ScopedEnv;
using testing::TempDir;
using Urls = std::vector<std::string>;

// Each row carries 2000 bytes of filler followed by its own URL, so 40 rows make more than 80,000
// bytes and no two page texts are equal.
void insert_rows(Database& db, const Urls& urls) {
  for (const std::string& url : urls)
    db_exec(db, "INSERT INTO pageloads(time, sessionid, requestedurl, pagetext) VALUES('t', 's', ?, ?)",
            {url, std::string(2000, 'p') + url});
}

// Sorting by idx makes the result comparable with the inserted list as a whole, so a lost, doubled
// or reordered row shows up.
Urls urls_in(Database& db) {
  Urls urls;
  for (const ResultRow& row : db_query(db, "SELECT requestedurl FROM pageloads ORDER BY idx"))
    urls.push_back(*row[0].text());
  return urls;
}

// Counting starts at 0: numbered("/one-", 3) gives /one-0, /one-1 and /one-2.
Urls numbered(const std::string& prefix, int count) {
  Urls urls;
  for (int i = 0; i < count; ++i) urls.push_back(prefix + std::to_string(i));
  return urls;
}

// Division rounded up, as a last partial piece is still a piece: with a piece of 100 bytes, 100
// bytes give 1, 101 give 2 and 0 give 0.
std::size_t pieces_of(std::size_t size, std::size_t piece) { return (size + piece - 1) / piece; }

class LogArchiveCompressionTest : public ::testing::Test {
 protected:
  // The variable takes its value from dir_, so dir_ must stay declared before data_; members are
  // built in the order of declaration.
  LogArchiveCompressionTest() : data_("LANTERNHOP_DIRECTORY", dir_.str().c_str()) { fs::create_directories(raw()); }

  fs::path raw() const { return dir_.path() / "logs" / "raw"; }
  std::string database(const std::string& character, int ascension) const {
    return (raw() / ascension_log_file_name(character, ascension)).string();
  }

  // Replaces the real waiting by a counter, which keeps the tests fast, and checks that each pause
  // asked for is 100 ms. The function captures this fixture, so the support object must not
  // outlive it.
  CompressionSupport counting_pauses() {
    CompressionSupport support;
    support.pause = [this](std::chrono::milliseconds duration) {
      EXPECT_EQ(duration, 100ms);
      ++pauses_;
    };
    return support;
  }

  // A closed database with its rows in its own file.
  void make_database(const std::string& path, const Urls& urls) {
    Database db = sqlite::open(path);
    db_exec(db, kPageLoadsTable);
    insert_rows(db, urls);
    sqlite::close(db);
  }

  // What a process that ended without closing its database leaves: the file and a
  // write-ahead log that alone holds the table and every row.
  void make_crashed_database(const std::string& path, const Urls& urls) {
    // The original is built outside the log directory, so that only the two copied files appear
    // where the pass looks.
    const std::string origin = (scratch_.path() / ("origin-" + std::to_string(++made_))).string();
    Database db = sqlite::open(origin);
    // Set before the switch to write-ahead logging, exclusive locking makes SQLite keep the log's
    // index in memory instead of in a -shm file, so the database and its -wal file are all there
    // is to copy.
    db_exec(db, "PRAGMA locking_mode = EXCLUSIVE;");
    db_exec(db, "PRAGMA journal_mode = WAL;");
    db_exec(db, kPageLoadsTable);
    insert_rows(db, urls);
    // Both files are copied while the connection is still open. Closing it would move the log's
    // content into the main file and delete the log, and the crash would be gone.
    fs::copy_file(origin, path);
    fs::copy_file(origin + "-wal", path + "-wal");
    // Checks the premise: if SQLite had already moved rows into the main file, the tests would no
    // longer show that the log is folded in.
    ASSERT_TRUE(main_file_lacks_the_table(path));
  }

  // The rows that the file alone holds: copied without its write-ahead log.
  bool main_file_lacks_the_table(const std::string& path) {
    // The counter gives each copy a new name, since copy_file throws when its target exists.
    const fs::path copy = scratch_.path() / ("alone-" + std::to_string(++made_));
    fs::copy_file(path, copy);
    Database db = sqlite::open(copy.string());
    return db_query(db, "SELECT count(*) FROM sqlite_master WHERE name = 'pageloads'")[0][0].text() == "0";
  }

  // The rows a database holds with its write-ahead log, read from copies so that
  // nothing of it changes.
  Urls rows_of_database(const std::string& path) {
    const fs::path copy = scratch_.path() / ("db-" + std::to_string(++made_));
    fs::copy_file(path, copy);
    // SQLite finds a write-ahead log only by the database's name plus -wal, so the log must be
    // renamed along with the copy.
    if (fs::exists(path + "-wal")) fs::copy_file(path + "-wal", copy.string() + "-wal");
    Database db = sqlite::open(copy.string());
    return urls_in(db);
  }

  Urls rows_of_archive(const std::string& path) {
    const fs::path copy = scratch_.path() / ("archive-" + std::to_string(++made_));
    // The unpacked bytes must open as a database by themselves, with no log beside them; this is
    // what proves that the rows were folded in before compression.
    write_file(copy, bunzip2_bytes(read_file(path)));
    Database db = sqlite::open(copy.string());
    return urls_in(db);
  }

  TempDir dir_;
  ScopedEnv data_;
  TempDir scratch_;
  int made_ = 0;
  int pauses_ = 0;
};

TEST_F(LogArchiveCompressionTest, OldAscensionsGetCheckedArchivesWithEveryRowOfTheirWriteAheadLogs) {
  // Ascension 1 is still open in this process, its rows only in its write-ahead log;
  // ascension 3 was left by a crash the same way; 2 has no log; 4 is current.
  OpenPageLoadDatabases databases;
  auto hero1 = [&](DatabaseAction action) {
    log_database_action(databases, "Hero-1.ascension-log.sqlite3", std::move(action));
  };
  const Urls first = numbered("/one-", 40);
  hero1([&](Database& db) { insert_rows(db, first); });
  // The answer 40 shows that the writer has finished the inserts before the file is examined next.
  ASSERT_EQ(query_through_writer(hero1, "SELECT count(*) FROM pageloads"), (testing::TextRows{{"40"}}));
  ASSERT_TRUE(main_file_lacks_the_table(database("Hero", 1)));
  const Urls third = numbered("/three-", 30);
  make_crashed_database(database("Hero", 3), third);
  make_database(database("Hero", 4), {"/current"});
  // The current ascension's bytes are kept for comparison, since even opening that database could
  // change it.
  const std::string current = read_file(database("Hero", 4));

  CompressionSupport support = counting_pauses();
  // The databases opened in this process have a writer that still holds them, so the pass gets a
  // hold function tied to the same table of open databases. Tests whose files nobody has open
  // leave it at its default.
  support.hold = hold_function(databases);
  ConsoleCapture console;
  compress_old_ascension_logs("Hero", 4, support);

  // The whole list is compared, so a line about the absent ascension 2 or the current ascension 4
  // would fail the test as well.
  EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                 "INFO: compressing " + database("Hero", 1),
                                 "INFO: compressed " + database("Hero", 1),
                                 "INFO: compression ok, removing file " + database("Hero", 1),
                                 "INFO: compressing " + database("Hero", 3),
                                 "INFO: compressed " + database("Hero", 3),
                                 "INFO: compression ok, removing file " + database("Hero", 3),
                             }));
  EXPECT_EQ(rows_of_archive(database("Hero", 1) + ".bz2"), first);
  EXPECT_EQ(rows_of_archive(database("Hero", 3) + ".bz2"), third);
  EXPECT_FALSE(fs::exists(database("Hero", 1)));
  EXPECT_FALSE(fs::exists(database("Hero", 3)));
  EXPECT_EQ(read_file(database("Hero", 4)), current);
  EXPECT_FALSE(fs::exists(database("Hero", 4) + ".bz2"));
  EXPECT_FALSE(fs::exists(database("Hero", 2) + ".bz2"));

  // The pass pauses once for each compressed piece it writes and once for each piece it reads back
  // for the check. Both numbers follow from the archive's size, but the piece sizes are separate
  // constants, so each needs its own rounding up.
  std::size_t expectedPauses = 0;
  for (int k : {1, 3}) {
    std::size_t size = fs::file_size(database("Hero", k) + ".bz2");
    // A bzip2 stream starts with BZh and a digit for its block size; 9 is the largest, 900,000
    // bytes.
    EXPECT_EQ(read_file(database("Hero", k) + ".bz2").substr(0, 4), "BZh9");
    expectedPauses += pieces_of(size, kCompressedPieceBytes) + pieces_of(size, kArchiveReadPieceBytes);
  }
  EXPECT_EQ(static_cast<std::size_t>(pauses_), expectedPauses);
  for (const auto& entry : fs::directory_iterator(raw()))
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
}

TEST_F(LogArchiveCompressionTest, RowsThatComeDuringOrAfterTheCompressionGoToAFreshDatabase) {
  // Both writers are open in this process. A row for ascension 1 comes while it is
  // compressed, and one for ascension 2 after the pass, as a page load's record can
  // come late.
  OpenPageLoadDatabases databases;
  // The returned function is used after this call has ended, so the ascension is captured by
  // value, while the table of databases outlives it and is captured by reference.
  auto writer = [&](int ascension) {
    return [&databases, ascension](DatabaseAction action) {
      log_database_action(databases, ascension_log_file_name("Hero", ascension), std::move(action));
    };
  };
  auto row = [&](int ascension, const std::string& url) {
    writer(ascension)([url](Database& db) { insert_rows(db, {url}); });
  };
  const Urls first = numbered("/one-", 20);
  const Urls second = numbered("/two-", 20);
  writer(1)([&](Database& db) { insert_rows(db, first); });
  writer(2)([&](Database& db) { insert_rows(db, second); });

  CompressionSupport support = counting_pauses();
  support.hold = hold_function(databases);
  bool sent = false;
  support.stepDone = [&](ArchiveStep step) {
    // The hook runs for both ascensions. The exchange lets only the first Compressed step, that of
    // ascension 1, send the row; otherwise a second /during would arrive while ascension 2 is
    // compressed, and the query below would find two rows.
    if (step == ArchiveStep::Compressed && !std::exchange(sent, true)) row(1, "/during");
  };
  ConsoleCapture console;
  compress_old_ascension_logs("Hero", 3, support);

  // The late row must not be in this archive, whose data was already compressed, and must not be
  // lost either: the query through the writer finds it alone in a new database.
  EXPECT_EQ(rows_of_archive(database("Hero", 1) + ".bz2"), first);
  EXPECT_EQ(rows_of_archive(database("Hero", 2) + ".bz2"), second);
  EXPECT_EQ(query_through_writer(writer(1), "SELECT requestedurl FROM pageloads"), (testing::TextRows{{"/during"}}));
  // No row came for ascension 2 during the pass, so nothing has created its database again yet.
  EXPECT_FALSE(fs::exists(database("Hero", 2)));
  EXPECT_FALSE(fs::exists(database("Hero", 2) + "-wal")) << "nothing left for SQLite to replay into a later file";

  // This write makes a new database beside the finished archive, which must keep exactly its old
  // rows.
  row(2, "/after");
  EXPECT_EQ(query_through_writer(writer(2), "SELECT requestedurl FROM pageloads"), (testing::TextRows{{"/after"}}));
  EXPECT_EQ(rows_of_archive(database("Hero", 2) + ".bz2"), second);
}

TEST_F(LogArchiveCompressionTest, AnExistingArchiveIsLeftAloneAndTheNextAscensionStillHandled) {
  make_database(database("Hero", 1), {"/a"});
  write_file(database("Hero", 1) + ".bz2", "an older archive");
  make_database(database("Hero", 2), {"/b"});
  const std::string first = read_file(database("Hero", 1));
  ConsoleCapture console;
  // The upper bound is the current ascension and is itself left out: 3 means that 1 and 2 are
  // handled.
  compress_old_ascension_logs("Hero", 3, counting_pauses());
  // Stops the test here if nothing was printed, because front() on an empty vector is undefined.
  ASSERT_FALSE(console.lines().empty());
  EXPECT_EQ(console.lines().front(), "Error: " + show_string(database("Hero", 1) + ".bz2") + " already exists.");
  EXPECT_EQ(read_file(database("Hero", 1)), first);
  EXPECT_EQ(read_file(database("Hero", 1) + ".bz2"), "an older archive");
  EXPECT_EQ(rows_of_archive(database("Hero", 2) + ".bz2"), Urls{"/b"});
  EXPECT_FALSE(fs::exists(database("Hero", 2)));
}

TEST_F(LogArchiveCompressionTest, AnEmptyDatabaseBecomesAnEmptyStream) {
  // SQLite takes a file of zero bytes for a valid empty database, so folding in the log succeeds
  // and the pass goes on to compress nothing.
  write_file(database("Hero", 1), "");
  ConsoleCapture console;
  compress_old_ascension_logs("Hero", 2, counting_pauses());
  EXPECT_EQ(bunzip2_bytes(read_file(database("Hero", 1) + ".bz2")), "");
  EXPECT_FALSE(fs::exists(database("Hero", 1)));
  // Even with no input, bzip2 writes a short header and trailer, so there is one piece to write
  // and one to read.
  EXPECT_EQ(pauses_, 2) << "one compressed piece, one piece read back";
}

TEST_F(LogArchiveCompressionTest, NothingIsLookedAtBeforeTheSecondAscension) {
  make_database(database("Hero", 1), {"/a"});
  // With 1 as the current ascension there is no earlier one; zero and negative numbers must end
  // the same way rather than start a loop.
  for (std::int64_t current : {1, 0, -5}) {
    ConsoleCapture console;
    compress_old_ascension_logs("Hero", current, counting_pauses());
    EXPECT_TRUE(console.lines().empty()) << current;
  }
  // Not even the name is judged when there is nothing to do.
  EXPECT_NO_THROW(compress_old_ascension_logs("../Hero", 1));
  EXPECT_TRUE(fs::exists(database("Hero", 1)));
  EXPECT_FALSE(fs::exists(database("Hero", 1) + ".bz2"));
}

TEST_F(LogArchiveCompressionTest, AnUnsafeCharacterNameTouchesNoFile) {
  fs::create_directories(dir_.path() / "logs" / "elsewhere");
  // Joined to the raw directory unchecked, the name ../elsewhere would lead to exactly this file,
  // so the test would notice if the name were used before it is judged.
  make_database((dir_.path() / "logs" / "elsewhere-1.ascension-log.sqlite3").string(), {"/a"});
  for (const char* name : {"../elsewhere", "", ".hidden", "a/b"})
    EXPECT_THROW(compress_old_ascension_logs(name, 2, counting_pauses()), LanternhopException) << name;
  EXPECT_TRUE(fs::exists(dir_.path() / "logs" / "elsewhere-1.ascension-log.sqlite3"));
  EXPECT_FALSE(fs::exists(dir_.path() / "logs" / "elsewhere-1.ascension-log.sqlite3.bz2"));
}

TEST_F(LogArchiveCompressionTest, AStopAtAnyStepLosesNoRow) {
  struct Case {
    ArchiveStep stop;
    bool archiveAfterStop;
    // True just for the stop after Renamed: the second pass finds an archive already in place and
    // leaves both files as they are, so the database stays.
    bool databaseAfterRerun;
    const char* why;
  } cases[] = {
      {ArchiveStep::FoldedIn, false, false, "folded in, nothing written yet"},
      {ArchiveStep::Compressed, false, false, "compressed data only in memory"},
      {ArchiveStep::Written, false, false, "the archive only under its temporary name"},
      {ArchiveStep::Checked, false, false, "checked, still under its temporary name"},
      {ArchiveStep::Renamed, true, true, "the checked archive in place, the database not yet removed"},
      {ArchiveStep::Removed, true, false, "all done"},
  };
  int round = 0;
  for (const Case& c : cases) {
    // Each round has a character of its own, Hero1 to Hero6, so files left by one stop cannot
    // influence the next.
    const std::string character = "Hero" + std::to_string(++round);
    const std::string path = database(character, 1);
    const Urls rows = numbered("/" + character + "-", 25);
    make_crashed_database(path, rows);

    CompressionSupport stopping = counting_pauses();
    // An exception from the hook ends the pass right after the named step. It still unwinds the
    // stack, which a killed process would not do, so the leftover of a kill has to be written by
    // hand further down.
    stopping.stepDone = [&](ArchiveStep step) {
      if (step == c.stop) throw std::runtime_error("stopped");
    };
    ConsoleCapture console;
    EXPECT_THROW(compress_old_ascension_logs(character, 2, stopping), std::runtime_error) << c.why;
    EXPECT_EQ(fs::exists(path + ".bz2"), c.archiveAfterStop) << c.why;
    if (fs::exists(path)) {
      // The rows are read together with the log, because it depends on the step whether they are
      // still there or already in the main file.
      EXPECT_EQ(rows_of_database(path), rows) << c.why;
    }
    if (fs::exists(path + ".bz2")) {
      EXPECT_EQ(rows_of_archive(path + ".bz2"), rows) << c.why;
    }
    // The central promise: whatever the step, at least one of the two files is there, and the
    // checks above have shown that it holds all rows.
    EXPECT_TRUE(fs::exists(path) || fs::exists(path + ".bz2")) << c.why;

    // A killed process can leave its temporary archive half-written; the next
    // login's pass must not take it for anything.
    if (!c.archiveAfterStop) write_file(path + ".bz2.tmp", "half of an archive");
    // The second pass has no hook, so it runs to its end and must replace the broken temporary
    // file instead of failing on it.
    compress_old_ascension_logs(character, 2, counting_pauses());
    EXPECT_EQ(rows_of_archive(path + ".bz2"), rows) << c.why;
    EXPECT_EQ(fs::exists(path), c.databaseAfterRerun) << c.why;
    EXPECT_FALSE(fs::exists(path + ".bz2.tmp")) << c.why;
  }
}

// The program's stop ends a pass at its next pause: the archive under its
// temporary name is removed and the database, every row in it, stays for the next
// login to compress.
TEST_F(LogArchiveCompressionTest, TheProgramsStopEndsAPassWithoutAPartialArchive) {
  const std::string path = database("Hero", 1);
  const Urls rows = numbered("/hero-", 25);
  make_crashed_database(path, rows);
  StopSignal stop;
  CompressionSupport support;
  // Takes the place of the counting pause: this one ends with StopRequested once the signal is
  // raised.
  support.pause = pause_until_stopped(stop);
  support.stepDone = [&](ArchiveStep step) {
    // At this step the archive is complete but unchecked. The reading back has at least one pause,
    // so the stop is met there, before the rename.
    if (step == ArchiveStep::Written) stop.raise();
  };
  ConsoleCapture console;
  EXPECT_THROW(compress_old_ascension_logs("Hero", 2, support), StopRequested);
  EXPECT_FALSE(fs::exists(path + ".bz2.tmp"));
  EXPECT_FALSE(fs::exists(path + ".bz2"));
  EXPECT_EQ(rows_of_database(path), rows);
}

// At start, what a killed pass left is cleared; a pass at work (holding its
// temporary archive locked), in another process say, keeps its file.
TEST_F(LogArchiveCompressionTest, AStartClearsOnlyTheTemporaryArchivesNobodyWrites) {
  const std::string killed = database("Hero", 1) + ".bz2.tmp";
  const std::string working = database("Hero", 2) + ".bz2.tmp";
  // This name ends in .tmp but not in .bz2.tmp, so the clearing has to look at more than the last
  // suffix.
  const std::string other = (raw() / "notes.tmp").string();
  for (const std::string& file : {killed, working, other}) write_file(file, "half of an archive");
  int held = ::open(working.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // A flock lock belongs to the opened file, not to the process, so this one blocks a lock tried
  // through another descriptor even within the same process. That lets one test process play both
  // sides.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  remove_stale_archive_files();
  ::close(held);
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(working));
  EXPECT_TRUE(fs::exists(other)) << "not an archive";
}

TEST_F(LogArchiveCompressionTest, ADatabaseThatChangesBeforeTheCheckIsKept) {
  make_database(database("Hero", 1), {"/a"});
  CompressionSupport support = counting_pauses();
  support.stepDone = [&](ArchiveStep step) {
    // The bytes are appended after compression and before the comparison, so the unpacked archive
    // is shorter than the file. The stream is a temporary object, closed at the end of the
    // statement, so the bytes are in the file when the check reads it.
    if (step == ArchiveStep::Written) std::ofstream(database("Hero", 1), std::ios::app) << "late bytes";
  };
  ConsoleCapture console;
  compress_old_ascension_logs("Hero", 2, support);
  EXPECT_EQ(console.lines().back(), "ERROR: compressed file is different from the original.");
  EXPECT_TRUE(fs::exists(database("Hero", 1)));
  // A failed check must leave no archive under either name; one under the final name would make
  // later passes skip this database.
  EXPECT_FALSE(fs::exists(database("Hero", 1) + ".bz2"));
  EXPECT_FALSE(fs::exists(database("Hero", 1) + ".bz2.tmp"));
}

TEST_F(LogArchiveCompressionTest, AnArchiveThatCannotBeWrittenEndsThePassAtThatAscension) {
  make_database(database("Hero", 1), {"/a"});
  make_database(database("Hero", 2), {"/b"});
  fs::create_directory(database("Hero", 1) + ".bz2.tmp");  // in the way of the temporary archive
  const std::string first = read_file(database("Hero", 1));
  ConsoleCapture console;
  // Unlike an archive that already exists or a failed check, an error of the file system leaves
  // the function as an exception. Ascension 2 is therefore not reached, and its database stays
  // uncompressed.
  EXPECT_THROW(compress_old_ascension_logs("Hero", 3, counting_pauses()), std::system_error);
  EXPECT_EQ(read_file(database("Hero", 1)), first);
  EXPECT_FALSE(fs::exists(database("Hero", 1) + ".bz2"));
  EXPECT_TRUE(fs::exists(database("Hero", 2)));
  EXPECT_FALSE(fs::exists(database("Hero", 2) + ".bz2"));
}

TEST_F(LogArchiveCompressionTest, ADatabaseThatCannotBeFoldedInIsLeftAlone) {
  write_file(database("Hero", 1), "this is not a database, and it is longer than a header would be");
  make_crashed_database(database("Hero", 2), {"/b"});
  ConsoleCapture console;
  compress_old_ascension_logs("Hero", 3, counting_pauses());
  // Only the start of the line is compared, since the reason after the colon is left open. The
  // search covers all lines because those about ascension 2 follow.
  bool said = false;
  for (const std::string& line : console.lines())
    said = said || line.starts_with("ERROR: cannot fold the write-ahead log into " + database("Hero", 1) +
                                    ", leaving it alone: ");
  EXPECT_TRUE(said);
  EXPECT_TRUE(fs::exists(database("Hero", 1)));
  EXPECT_FALSE(fs::exists(database("Hero", 1) + ".bz2"));
  // The unreadable file costs only its own archive; the pass goes on and folds in the next
  // ascension's log as usual.
  EXPECT_EQ(rows_of_archive(database("Hero", 2) + ".bz2"), Urls{"/b"});
}

}  // namespace
}  // namespace lanternhop
