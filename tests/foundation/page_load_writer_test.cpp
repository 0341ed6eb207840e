/*
 * Follows a page load from the values gathered around a request to its row in the pageloads table.
 * The first tests hand pageload_columns a ready LogItem and compare the column values. The later
 * ones go through queue_pageload, whose database action reaches the test through a OneShot in
 * LoggingContext and is then run on an in-memory database. When an error comes before that action
 * exists, the test reads the console instead.
 */
#include "foundation/page_load_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <stdexcept>

#include "foundation/lanternhop_exception.h"
#include "foundation/one_shot.h"
#include "foundation/sqlite_binding.h"
#include "support/console_capture.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleCapture;
using testing::ScopedEnv;

// Central European time without relying on the system's zone files.
class CentralEuropeanTime {
 public:
  // The member sets TZ before the body runs, so tzset picks up the new rule. POSIX signs count
  // westwards: CET-1 is one hour ahead of UTC, with summer time from the last Sunday of March to
  // the last Sunday of October.
  CentralEuropeanTime() : tz_("TZ", "CET-1CEST,M3.5.0,M10.5.0/3") { tzset(); }
  ~CentralEuropeanTime() { tzset(); }

 private:
  ScopedEnv tz_;
};

// 2013-05-01 10:00:00 UTC, which is 12:00:00 CEST.
Time may_day_noon() { return std::chrono::sys_days{std::chrono::year{2013} / 5 / 1} + 10h; }

// The expected JSON lists name before ascensions, so members must come out as inserted here, not
// sorted.
JsonValue status_object(std::string name) {
  return JsonValue(JsonValue::Object{
      {"status", JsonValue(JsonValue::Object{{"name", JsonValue(std::move(name))}, {"ascensions", JsonValue(3)}})}});
}

// Request and Session are filled so that a leak shows: neither may appear in the state columns,
// and Session holds a pwd. Day gets b before a to prove that the output is sorted by key.
StateStoreValue snapshot() {
  StateStoreValue state;
  state.set(StateSetName::Request)["r"] = "not logged";
  state.set(StateSetName::Session)["pwd"] = "\"secret\"";
  state.set(StateSetName::Character)["x"] = "1";
  state.set(StateSetName::Day)["b"] = "\"two\"";
  state.set(StateSetName::Day)["a"] = "1";
  return state;
}

// The baseline that tests alter one field at a time. Its state after the page is present but
// empty, which differs from absent. The page holds a high byte and a NUL, hence the explicit
// length of 15.
LogItem get_item() {
  return LogItem{may_day_noon(),
                 Outcome<JsonValue>::success(status_object("Hero")),
                 Outcome<JsonValue>::success(status_object("Hero")),
                 snapshot(),
                 StateStoreValue{},
                 "0123456789abcdef0123456789abcdef",
                 parse_uri_ref("/main.php"),
                 std::nullopt,
                 parse_uri_ref("http://www.example.com/main.php?x=1"),
                 std::make_shared<const std::string>("<html>\xe9\0</html>", 15)};
}

TEST(PageLoadWriterTest, GetWithoutParametersGivesItsValuesBeforeThePage) {
  CentralEuropeanTime zone;
  const std::string status = R"({"status":{"name":"Hero","ascensions":3}})";
  // Nine values, with the page text not among them. An empty set such as ascension is still
  // listed, and the absent form gives nullopt.
  DbParameters expected = {
      "2013-05-01 12:00:00 CEST",
      status,
      status,
      R"([("character",fromList [("x","1")]),("ascension",fromList []),("day",fromList [("a","1"),("b","\"two\"")])])",
      R"([("character",fromList []),("ascension",fromList []),("day",fromList [])])",
      "0123456789abcdef0123456789abcdef",
      "/main.php",
      std::nullopt,
      "http://www.example.com/main.php?x=1",
  };
  EXPECT_EQ(pageload_columns(get_item()), expected);
}

TEST(PageLoadWriterTest, PostParametersFailedStatusAndFractionalSeconds) {
  CentralEuropeanTime zone;
  LogItem item = get_item();
  item.requestTime += 500ms;
  // A failed status becomes a null column; its error must not stop the rest of the row from being
  // built.
  item.statusAfter = Outcome<JsonValue>::failure(std::make_exception_ptr(LanternhopException::NotLoggedIn()));
  // The last value is split into two literals because a hex escape swallows every hex digit after
  // it, so the 5 would join \xe9. The output needs a separator for the same reason: byte 233
  // prints as \233, and \& keeps the 5 from reading as part of the number.
  item.requestParams = FormParams{{"a", "1"},
                                  {"q\"b", "x\\y"},
                                  {"c",
                                   "\xe9"
                                   "5"}};
  DbParameters columns = pageload_columns(item);
  EXPECT_EQ(columns[0], "2013-05-01 12:00:00.5 CEST");
  EXPECT_EQ(columns[2], std::nullopt);
  EXPECT_EQ(columns[7], R"([("a","1"),("q\"b","x\\y"),("c","\233\&5")])");

  item.requestParams = FormParams{};
  EXPECT_EQ(pageload_columns(item)[7], "[]") << "an empty form is not an absent one";
}

TEST(PageLoadWriterTest, TimeTextKeepsOnlySignificantFractionDigits) {
  CentralEuropeanTime zone;
  EXPECT_EQ(local_time_text(may_day_noon() + 7s), "2013-05-01 12:00:07 CEST");
  EXPECT_EQ(local_time_text(may_day_noon() + 120us), "2013-05-01 12:00:00.00012 CEST");
  EXPECT_EQ(local_time_text(may_day_noon() + 1ns), "2013-05-01 12:00:00 CEST") << "the clock gives microseconds";
  // 23:00 UTC plus one hour crosses midnight, so the date must come from local time too.
  EXPECT_EQ(local_time_text(std::chrono::sys_days{std::chrono::year{2013} / 1 / 5} + 23h), "2013-01-06 00:00:00 CET");
}

TEST(PageLoadWriterTest, AnAbsentSnapshotIsRefused) {
  LogItem item = get_item();
  // Only an absent state is refused; the baseline's empty one passes.
  item.stateAfter.reset();
  try {
    pageload_columns(item);
    FAIL() << "no error";
  } catch (const LanternhopException& e) {
    EXPECT_EQ(e.text(), "Internal error: Invalid state while logging");
  }
}

// A context whose session id comes from its cookie and whose page-load logger
// hands the action to the test.
struct LoggingContext {
  LoggingContext() {
    ref.otherRefs.connection.cookie = "PHPSESSID=abc123";
    // The lambda captures a copy of `logged`, not `this`. Copies share one slot, so filling this
    // one wakes the test that waits on the member.
    ref.otherRefs.sessionData = make_session_data(
        Time{}, [slot = logged](const RefType&, DatabaseAction action) { slot.fill(std::move(action)); });
  }
  RefType ref;
  OneShot<DatabaseAction> logged;
};

// `before` and `stateAfter` are the two inputs that can make logging fail, so they are parameters
// and the rest is fixed.
void queue_simple_pageload(const RefType& ref, std::function<JsonValue()> before,
                           std::optional<StateStoreValue> stateAfter = StateStoreValue{}) {
  queue_pageload(
      ref, std::move(before), may_day_noon(), StateStoreValue{}, parse_uri_ref("/inventory.php"),
      FormParams{{"which", "1"}}, parse_uri_ref("http://www.example.com/inventory.php"),
      std::make_shared<const std::string>("page"),
      [] { return Outcome<JsonValue>::success(status_object("Hero")); }, std::move(stateAfter));
}

TEST(PageLoadWriterTest, QueuedPageLoadReachesTheDatabase) {
  LoggingContext context;
  queue_simple_pageload(context.ref, [] { return status_object("Hero"); });
  // The 30 seconds are only a cap; the wait ends once the action arrives.
  std::optional<DatabaseAction> action = context.logged.wait_for(30s);
  ASSERT_TRUE(action.has_value());

  Database db = sqlite::open(":memory:");
  // The in-memory database starts empty, so the table must exist before the action inserts.
  db_exec(db, kPageLoadsTable);
  (*action)(db);
  auto rows = db_query(db, "SELECT sessionid, requestedurl, parameters, retrievedurl, pagetext FROM pageloads");
  ASSERT_EQ(rows.size(), 1u);
  // Compared with the function's result, not a literal, so this test does not fix how the id is
  // derived from the cookie.
  EXPECT_EQ(rows[0][0].text(), connection_session_id(context.ref));
  EXPECT_EQ(rows[0][1].text(), "/inventory.php");
  EXPECT_EQ(rows[0][2].text(), R"([("which","1")])");
  EXPECT_EQ(rows[0][3].text(), "http://www.example.com/inventory.php");
  EXPECT_EQ(rows[0][4].text(), "page");
}

TEST(PageLoadWriterTest, ProgramErrorsBeforeTheInsertAreReportedAndNothingIsLogged) {
  struct Case {
    const char* why;
    std::function<JsonValue()> before;
    std::optional<StateStoreValue> stateAfter;
    const char* line;
  };
  // A LanternhopException gives an ERROR line; the runtime_error gives a WARNING with another
  // prefix. In the last row only the pwd value is masked, and x=1 stays readable.
  const Case cases[] = {
      {"status wait fails", []() -> JsonValue { throw LanternhopException::NotLoggedIn(); }, StateStoreValue{},
       "ERROR: processpage logging exception: Not logged in"},
      {"state missing after the page", [] { return status_object("Hero"); }, std::nullopt,
       "ERROR: processpage logging exception: Internal error: Invalid state while logging"},
      {"another kind of error ends the thread", []() -> JsonValue { throw std::runtime_error("boom"); },
       StateStoreValue{}, "WARNING: proxy:logresult exception: boom"},
      {"an error text that names a pwd shows it masked",
       []() -> JsonValue {
         throw LanternhopException::UrlMismatch("/api.php", parse_uri_ref("/login.php?pwd=0f1e2d3c&x=1"));
       },
       StateStoreValue{},
       "ERROR: processpage logging exception: Error loading URL: /api.php, received: /login.php?pwd=********&x=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Must exist before the page load is queued, or the line could be printed uncaught. A fresh
    // one per case keeps an earlier case's line from matching.
    ConsoleCapture console;
    LoggingContext context;
    queue_simple_pageload(context.ref, c.before, c.stateAfter);
    EXPECT_TRUE(console.wait_for_line(c.line, 30s));
    // Checked only after the error line has arrived; earlier, an empty slot could just mean that
    // the work was not done yet.
    EXPECT_FALSE(context.logged.is_filled());
  }
}

}  // namespace
}  // namespace lanternhop
