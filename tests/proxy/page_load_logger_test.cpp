/*
 * Follows a page load from a session's API status to a row in the character's database.
 * page_load_database_name turns the status into a file name and refuses values that cannot give
 * one. insert_pageload takes the logger from the session data of a RefType, which needs a recorded
 * lastApiStatus to find the database, and hands the row to the table of open databases. The tests
 * read rows back through the same table, so each query runs after the records queued before it.
 */
#include "proxy/page_load_logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "foundation/lanternhop_exception.h"
#include "foundation/page_load_writer.h"
#include "support/database_query.h"
#include "support/console_capture.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::query_through_writer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TextRows;

// Both arguments are plain JSON values, so a test can pass a number as the name or leave out the
// count to reach the parsing errors.
JsonValue status_of(JsonValue name, JsonValue ascensions) {
  return JsonValue(JsonValue::Object{
      {"status", JsonValue(JsonValue::Object{{"name", std::move(name)}, {"ascensions", std::move(ascensions)}})}});
}

TEST(PageLoadDatabaseNameTest, NamesCharacterAndCurrentAscension) {
  // The number in the file name is the count of ascensions plus one: 11 gives 12, and 0 gives 1.
  // The count may be a JSON number or a text of digits, and a space in the name is kept.
  EXPECT_EQ(page_load_database_name(status_of("Somebody", 11)), "Somebody-12.ascension-log.sqlite3");
  EXPECT_EQ(page_load_database_name(status_of("Some Body", "0")), "Some Body-1.ascension-log.sqlite3");
}

TEST(PageLoadDatabaseNameTest, RefusesWhatCannotNameAFile) {
  struct Case {
    JsonValue status;
    const char* error;
  };
  // The messages quote the bare name, so the name is checked before the suffix is added. That
  // matters for "..": with its suffix it would be "..-2.ascension-log.sqlite3", which no longer
  // looks like a parent directory.
  const Case cases[] = {
      {status_of(7, 1), "Internal error: Error parsing API text name"},
      {status_of("Hero", JsonValue()), "Internal error: Error parsing API number ascensions"},
      {JsonValue(JsonValue::Object{}), "Internal error: Error parsing API status"},
      {status_of("", 1), "Internal error: Unsafe file name: \"\""},
      {status_of("..", 1), "Internal error: Unsafe file name: \"..\""},
      {status_of("../../x", 1), "Internal error: Unsafe file name: \"../../x\""},
  };
  for (const Case& c : cases) {
    try {
      page_load_database_name(c.status);
      ADD_FAILURE() << "accepted: " << c.error;
    } catch (const LanternhopException& e) {
      EXPECT_EQ(e.text(), c.error);
    }
  }
}

// A session's context wired to a real table of page-load databases in a temporary
// data directory.
class PageLoadLoggerTest : public ::testing::Test {
 protected:
  // tzset makes the C library read TZ again. The member initialisers have run by then, so it picks
  // up UTC, and the time text in the rows does not depend on the machine.
  PageLoadLoggerTest() : data_("LANTERNHOP_DIRECTORY", dir_.str().c_str()), tz_("TZ", "UTC0") { tzset(); }
  ~PageLoadLoggerTest() override { tzset(); }

  RefType session_context(bool logPageLoads) {
    // The switch is set before global_ is copied into the context and handed to the logger, as
    // both are to see the same value.
    global_.environmentSettings.logPageLoads = logPageLoads;
    RefType ref;
    ref.globalRefs = global_;
    ref.otherRefs.connection.cookie = "PHPSESSID=abc";
    ref.otherRefs.sessionData =
        make_session_data(Time{}, make_page_load_logger(global_, page_load_database_function(databases_)));
    return ref;
  }

  std::function<void(DatabaseAction)> writer_of(const std::string& name) {
    // The function refers to the fixture through this, so it must not outlive the test.
    return [this, name](DatabaseAction action) { log_database_action(databases_, name, std::move(action)); };
  }

  TempDir dir_;
  ScopedEnv data_;
  ScopedEnv tz_;
  GlobalRefStuff global_;
  OpenPageLoadDatabases databases_;
};

// The values stand in the order of LogItem's fields. The status after the page is a failure, to
// show that a record is still written without it, and the same state serves as before and after.
LogItem post_item() {
  StateStoreValue state;
  // State values are JSON texts, so the quotes belong to the value. They appear escaped, as \"v\",
  // in the list form that the database stores.
  state.set(StateSetName::Ascension)["k"] = "\"v\"";
  return LogItem{std::chrono::sys_days{std::chrono::year{2013} / 5 / 1} + 12h + 250ms,
                 Outcome<JsonValue>::success(status_of("Hero", 0)),
                 Outcome<JsonValue>::failure(std::make_exception_ptr(std::runtime_error("lost"))),
                 state,
                 state,
                 "5f0c1a",
                 parse_uri_ref("/inv_use.php"),
                 FormParams{{"pwd", "x"}, {"which", "3"}},
                 parse_uri_ref("http://www.example.com/inventory.php?action=message"),
                 std::make_shared<const std::string>("<html>used</html>")};
}

TEST_F(PageLoadLoggerTest, APostReachesItsCharactersDatabaseWithItsTenValues) {
  RefType ref = session_context(true);
  refSessionData(ref).lastApiStatus.set(status_of("Hero", 0));
  insert_pageload(ref, post_item());
  const std::string state = R"([("character",fromList []),("ascension",fromList [("k","\"v\"")]),("day",fromList []))"
                            R"(])";
  // The ten logged values follow idx. The failed status becomes NULL, and 250 ms is written as
  // ".25", without a trailing zero.
  EXPECT_EQ(query_through_writer(writer_of("Hero-1.ascension-log.sqlite3"),
                                 "SELECT idx, time, statusbefore, statusafter, statebefore, stateafter, sessionid, "
                                 "requestedurl, parameters, retrievedurl, pagetext FROM pageloads"),
            (TextRows{{"1", "2013-05-01 12:00:00.25 UTC", R"({"status":{"name":"Hero","ascensions":0}})", std::nullopt,
                       state, state, "5f0c1a", "/inv_use.php", R"([("pwd","x"),("which","3")])",
                       "http://www.example.com/inventory.php?action=message", "<html>used</html>"}}));
}

TEST_F(PageLoadLoggerTest, LoggingSwitchedOffLeavesNoDatabaseFile) {
  RefType ref = session_context(false);
  refSessionData(ref).lastApiStatus.set(status_of("Hero", 0));
  insert_pageload(ref, post_item());
  EXPECT_FALSE(fs::exists(dir_.path() / "logs" / "raw"));
}

TEST_F(PageLoadLoggerTest, NoStatusYetIsAnErrorOutsideTheProgramsOwnCases) {
  RefType ref = session_context(true);
  bool ran = false;
  try {
    refWritePageLoad(ref, [&](Database&) { ran = true; });
    ADD_FAILURE() << "no error";
  } catch (const LanternhopException&) {
    ADD_FAILURE() << "a LanternhopException would be printed as a page-logging error";
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(ran);
  EXPECT_FALSE(fs::exists(dir_.path() / "logs" / "raw"));
}

TEST_F(PageLoadLoggerTest, ABadRecordDoesNotStopTheNextOne) {
  RefType ref = session_context(true);
  refSessionData(ref).lastApiStatus.set(status_of("Hero", 0));
  auto hero = writer_of("Hero-1.ascension-log.sqlite3");
  // The trigger is created through the writer, and the call returns once that is done, so it is in
  // place before the bad record arrives. Its RAISE(ABORT) makes SQLite report a constraint error,
  // which the warning below names.
  query_through_writer(hero,
                       "CREATE TRIGGER refuse BEFORE INSERT ON pageloads WHEN NEW.requestedurl = '/bad.php' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  testing::ConsoleCapture console;
  LogItem bad = post_item();
  bad.requestedUri = parse_uri_ref("/bad.php");
  // This call returns normally even though its insert will be refused. The failure happens on the
  // writer and must not take the next record with it.
  insert_pageload(ref, bad);
  insert_pageload(ref, post_item());
  EXPECT_EQ(query_through_writer(hero, "SELECT requestedurl FROM pageloads"), (TextRows{{"/inv_use.php"}}));
  bool warned = false;
  for (const std::string& line : console.lines())
    warned =
        warned || line.starts_with("WARNING: lhn:dblogchan exception: user error (SQLite3 returned ErrorConstraint");
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace lanternhop
