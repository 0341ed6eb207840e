// The page road against the fake game: loadstate, the status wait, and pages
// processed by process-page.lua scripts that each test writes for itself.
#include "proxy/page_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/lanternhop_exception.h"
#include "foundation/text_logs.h"
#include "game/page_fetch.h"
#include "game/server_request.h"
#include "proxy/page_load_databases.h"
#include "proxy/page_load_logger.h"
#include "support/console_capture.h"
#include "support/database_query.h"
#include "support/error_of.h"
#include "support/fake_game.h"
#include "support/game_context.h"
#include "support/shipped_resources.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

using testing::read_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ConsoleCapture;
using testing::TextRows;

// Runs the log actions queued so far on the context's request log queue.
void run_request_log_actions(const RefType& ref) {
  while (auto action = ref.logRefs.requestLogQueue.pop_for(0ms)) (*action)();
}

// rfind with position 0 tries a match at the start of the line only, so a prefix found further
// along does not count.
std::vector<std::string> lines_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : lines)
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  return found;
}

// The page road on a session connection that nobody serves: a game server that
// never answers, with waits short enough for a test. The requests left in the
// connection's queue hold the context, and with it the queue, so they are let go
// at the end.
class SilentGame {
 public:
  SilentGame() {
    // The host is never looked up: requests go into the queue of serverConnection, and nothing
    // takes them out until the destructor does.
    ref_.otherRefs.connection.serverBaseUri = parse_uri_ref("http://game.invalid/");
    ref_.otherRefs.connection.serverConnection = std::make_shared<ServerConnection>();
    ref_.otherRefs.connection.cookie = "PHPSESSID=abc";
    // No logger is given, so page loads on this session leave no records.
    ref_.otherRefs.sessionData = make_session_data(std::chrono::system_clock::now(), nullptr);
    ref_.processingRefs = page_road_functions();
    // This replaces the fetch function that page_road_functions has just installed, so it has to
    // come after that assignment. The real fetch still runs, only with short limits: a missing
    // reply is reported after 50 ms.
    ref_.processingRefs.fetchPage = [](const RefType& r, const Uri& uri, const std::optional<FormParams>& params,
                                       bool reload) {
      return fetch_game_page(r, uri, params, reload, FetchLimits{50ms, 30s, 50ms});
    };
  }
  ~SilentGame() {
    // pop_for(0ms) takes what is there without waiting, and the loop ends when the queue is empty.
    // Failing each reply slot gives an error to anything still waiting for an answer, instead of
    // leaving it waiting.
    while (auto item = ref_.otherRefs.connection.serverConnection->requests.pop_for(0ms))
      item->replySlot.fail(std::make_exception_ptr(LanternhopException::Network("test over")));
  }
  RefType& ref() { return ref_; }

 private:
  RefType ref_;
};

// Each test runs with the temporary directory as both its data directory and its current
// directory. databases_ is the last member and so the first destroyed, while the directory and the
// fake game still exist.
class PageProcessorTest : public ::testing::Test {
 protected:
  PageProcessorTest() : old_cwd_(fs::current_path()) {
    // The directory must exist before routed_context opens the text logs in it. The script
    // installed here returns the server's page unchanged, so only tests about the script need to
    // write their own.
    fs::create_directories(dir_.path() / "logs/info");
    fs::current_path(dir_.path());
    write_process_page_script("return function(request) return request.text end");
  }
  // The old directory is restored here, before dir_ is destroyed, so the process is not left
  // standing in a removed directory.
  ~PageProcessorTest() override { fs::current_path(old_cwd_); }

  // Call this before making the session that is to use the script, since a session already running
  // may have read the earlier one.
  void write_process_page_script(const std::string& code) {
    testing::install_script_text(dir_.path(), "process-page.lua", code);
  }

  // A page request's context as routing makes it, on a session of the fake game
  // whose log queues the test runs itself. Page loads are recorded only where a
  // test waits for the records: a record written after its test has ended would
  // open the next test's database.
  RefType routed_context(std::optional<std::string> cookie, bool logPageLoads = false) {
    RefType ref = testing::make_game_context(game_.base_url(), std::move(cookie), testing::ConnectionKind::KeepAlive);
    // Clears the page functions, so that a context has them only after loadstate has put them in.
    // The first test checks this on both contexts.
    ref.processingRefs = ProcessingRefStuff{};
    open_text_logs(ref.globalRefs, dir_.path() / "logs/info");
    // The switch has to be set before the logger is made below, because the logger is built from
    // these global settings.
    ref.globalRefs.environmentSettings.logPageLoads = logPageLoads;
    ref.otherRefs.sessionData.pageLoadLogger =
        make_page_load_logger(ref.globalRefs, page_load_database_function(databases_));
    return ref;
  }
  RefType logged_in_context(bool logPageLoads = false) { return routed_context(game_.session_cookie(), logPageLoads); }

  std::string info_log(const RefType& ref, const char* name) {
    // Log lines are queued as actions and reach the file only when these run. Reading without this
    // step would miss the lines of the page just processed.
    run_request_log_actions(ref);
    return read_file(dir_.path() / "logs/info" / name);
  }

  std::size_t status_requests() { return game_.server().requests_to("/api.php"); }

  // Every row of the page-load database of the fake character's run, once `count`
  // rows are there.
  TextRows pageload_rows(std::size_t count) {
    // A query through the writer waits only for records already queued. A page's record is queued
    // later, once the status after the page has arrived, so the query has to be repeated.
    auto query = [&] {
      return testing::query_through_writer(
          [&](DatabaseAction action) {
            // The number in the name is the count of ascensions plus one, so the fake character's
            // status carries 2.
            log_database_action(databases_, "Testchar-3.ascension-log.sqlite3", std::move(action));
          },
          "SELECT requestedurl, parameters, retrievedurl, pagetext, sessionid, statusbefore, statusafter, "
          "statebefore, stateafter FROM pageloads ORDER BY idx");
    };
    TextRows rows = query();
    // At the deadline the rows found so far are returned, possibly fewer than count. Callers
    // therefore check the size before they use a row.
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         rows.size() < count && std::chrono::steady_clock::now() < deadline; rows = query())
      std::this_thread::sleep_for(20ms);
    return rows;
  }

  fs::path old_cwd_;
  testing::TempDir dir_;
  testing::ScopedEnv directory_{"LANTERNHOP_DIRECTORY", dir_.str().c_str()};
  testing::FakeGame game_;
  OpenPageLoadDatabases databases_;
};

TEST_F(PageProcessorTest, LoadstateWhileLoggedOutWarnsTwiceAndLeavesTheStateUnreadable) {
  ConsoleCapture console;
  // The fake game knows no such session, so the status load fails. loadstate reports this on the
  // console and still returns a context instead of throwing.
  RefType routed = routed_context("PHPSESSID=nosuchsession");
  RefType loaded = loadstate(routed);

  std::vector<std::string> warnings;
  for (const std::string& line : console.lines())
    if (line.rfind("WARNING: statusfunc", 0) == 0 || line.rfind("WARNING: loadstate", 0) == 0) warnings.push_back(line);
  // One failure gives two lines: the waiter from statusfunc reports it first and passes it on,
  // then loadstate reports what it received.
  EXPECT_EQ(warnings, (std::vector<std::string>{"WARNING: statusfunc exception: Not logged in",
                                                "WARNING: loadstate exception: Not logged in"}));
  EXPECT_FALSE(can_read_state(loaded));
  EXPECT_EQ(readStateSnapshot(loaded), std::nullopt);
  EXPECT_TRUE(refProcessRequest(loaded) && refFetchPage(loaded)) << "the page road is installed all the same";
  EXPECT_FALSE(refProcessRequest(routed)) << "the routed context is not changed";
}

TEST_F(PageProcessorTest, LoadstateLoadsTheStatusOnceAndThenOnlyWaitsForIt) {
  RefType loaded = loadstate(logged_in_context());
  ASSERT_TRUE(can_read_state(loaded));
  std::optional<StateStoreValue> snapshot = readStateSnapshot(loaded);
  ASSERT_TRUE(snapshot);
  // The value includes its quotes, since state values are kept as JSON texts.
  EXPECT_EQ(snapshot->set(StateSetName::Session), (StateSet{{"pwd", "\"0f1e2d3c4b5a69788796a5b4c3d2e1f0\""}}));
  EXPECT_EQ(snapshot->identity, StateIdentity{}) << "a snapshot holds the sets only";
  EXPECT_EQ(status_requests(), 1u);

  RefType again = loadstate(logged_in_context());
  EXPECT_TRUE(can_read_state(again));
  EXPECT_EQ(status_requests(), 2u) << "a new session loads its own status";
  // The loaded context brings its session data along, with the status already in it, so the count
  // of requests stays at 2.
  RefType same_session = loadstate(loaded);
  EXPECT_TRUE(can_read_state(same_session));
  EXPECT_EQ(status_requests(), 2u) << "a session with a recorded status only waits for it";
}

TEST_F(PageProcessorTest, StatusfuncWaitsOnTheSlotCurrentWhenItWasCalled) {
  RefType ref = loadstate(logged_in_context());
  // The slot is chosen at this call and not when the returned function runs. That is why the
  // replacement below does not affect this waiter.
  std::function<JsonValue()> before = statusfunc(ref);
  OneShot<JsonValue> replaced;
  // The session's slot and this variable share one outcome, so a failure set after the slot is
  // stored still reaches those who wait on the session's slot.
  refSessionData(ref).apiStatusSlot.set(replaced);
  replaced.fail(std::make_exception_ptr(LanternhopException::InValhalla()));

  EXPECT_TRUE(before().is_object()) << "the earlier slot's status";
  ConsoleCapture console;
  EXPECT_EQ(testing::error_of([&] { statusfunc(ref)(); }), "In valhalla");
  EXPECT_EQ(lines_starting(console.lines(), "WARNING: statusfunc"),
            std::vector<std::string>{"WARNING: statusfunc exception: In valhalla"});
}

TEST_F(PageProcessorTest, TheScriptsPageComesBackWithTheServersHeadersAndStatus) {
  // The script puts the requested and the final path in front of the text. They are equal here
  // because nothing redirects.
  write_process_page_script(
      "return function(request) return '[' .. request.requestpath .. '>' .. request.path .. ']' .. request.text end");
  RefType ref = loadstate(logged_in_context());
  std::shared_ptr<ProcessedResult> result = processpage(ref, parse_uri_ref("/main.php"), std::nullopt)();
  ASSERT_TRUE(result->ok()) << result->page;
  EXPECT_EQ(result->page, "[/main.php>/main.php]Main page of Testchar");
  EXPECT_EQ(uri_to_string(result->uri), game_.base_url() + "main.php");
  EXPECT_EQ(result->status, 200);
  // "Main page of Testchar" has 21 characters. The script's page adds another 21 in front, so a
  // length taken from the script's result would be 42.
  EXPECT_NE(std::find(result->headers.begin(), result->headers.end(),
                      std::pair<std::string, std::string>("Content-Length", "21")),
            result->headers.end())
      << "the headers of the server's page, not of the script's";
}

TEST_F(PageProcessorTest, AScriptFailureShowsTheServersPageWithTheBoxInsideTheLayout) {
  // The page is split where the box is expected: after the opening paragraph and before the
  // layout's first div. A box put before the whole page or after it would fail the checks.
  const std::string layout_start = "<html><body><p>Top</p>";
  const std::string layout_rest =
      "<div style='overflow: auto'><center><table><tr><td>Fight!</td></tr></table></center></div></body></html>";
  game_.add_page("/fight.php", layout_start + layout_rest);
  const std::string box_start = "<center><table width=95%><tr><td><pre style=\"color: red\">process-page.lua error: ";
  const std::string box_end = "</pre></td></tr></table></center><br>";
  struct Case {
    const char* script;
    const char* message;  // the failure's message and traceback as the box shows them
    bool traceback;
    const char* why;
  } cases[] = {
      {"return function(request) end", "Lua process call error, return values = []\n", false,
       "no value: the kind's failure pair, no traceback"},
      {"return function(request) error('no \"fight\" here', 0) end",
       "error running code (scripts/lanternhop-internal/process-page.lua):\nno \"fight\" here\n", true,
       "a Lua error: its message and the traceback"},
      {"return function(request) error({code = 1}) end",
       "error running code (scripts/lanternhop-internal/process-page.lua):\n(error object is a table value)\n", true,
       "an error value that is no text, read as Lua's own interpreter reads it"},
      {"return function(request) error() end",
       "error running code (scripts/lanternhop-internal/process-page.lua):\n(error object is a nil value)\n", true,
       "no error value at all"},
      {"return function(request) error(setmetatable({}, {__tostring = function() return 'no fight' end})) end",
       "error running code (scripts/lanternhop-internal/process-page.lua):\nno fight\n", true,
       "an error value with a __tostring: its text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    write_process_page_script(c.script);
    ConsoleCapture console;
    // A new session, so that the script is read afresh.
    RefType ref = loadstate(logged_in_context());
    std::shared_ptr<ProcessedResult> result = processpage(ref, parse_uri_ref("/fight.php"), std::nullopt)();
    EXPECT_FALSE(result->ok());
    // The failed result keeps the server's status, address and headers, because a page did arrive.
    // Compare the silent game below, where there is none and the status is 500.
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(uri_to_string(result->uri), game_.base_url() + "fight.php");
    EXPECT_FALSE(result->headers.empty());
    // The message goes into the box as it is: the quotes around "fight" are not turned into
    // entities.
    const std::string head = layout_start + box_start + c.message;
    ASSERT_EQ(result->page.substr(0, head.size()), head) << result->page;
    EXPECT_TRUE(result->page.ends_with(box_end + layout_rest)) << result->page;
    // What is left after the known parts is the traceback. Its text is not compared, only whether
    // there is one: a page made of head, box end and layout rest alone gives 0.
    std::size_t traceback = result->page.size() - head.size() - box_end.size() - layout_rest.size();
    EXPECT_EQ(traceback > 0, c.traceback) << result->page;
    const std::string line = "ERROR: Error processing page[/fight.php]: " + std::string(c.message);
    // One captured entry can hold line breaks, since the message compared here ends in one. Only
    // the beginning is compared, because a traceback may follow. at(0) throws, and so fails the
    // test, if no such line was printed.
    EXPECT_EQ(lines_starting(console.lines(), "ERROR: Error processing page").at(0).substr(0, line.size()), line);
  }
}

// The page-load record keeps the form alone.
TEST_F(PageProcessorTest, TheScriptSeesBothQueriesAndThenTheForm) {
  // The script returns its parameter text as the page, so result->page shows exactly what the
  // script was given.
  write_process_page_script("return function(request) return request.raw_input_params end");
  game_.add_redirect("/redir.php", "/main.php?y=2");
  // params is what the script sees and recorded is what the database keeps. They differ in the
  // first two cases, as queries do not enter the record. A missing form is recorded as NULL but an
  // empty one as "[]", so the two stay apart.
  struct Case {
    const char* target;
    std::optional<FormParams> form;
    const char* params;
    std::optional<std::string> recorded;
    const char* why;
  } cases[] = {
      {"/redir.php?x=1", FormParams{{"f", "v"}}, R"([("x","1"),("y","2"),("f","v")])", R"([("f","v")])",
       "requested query, final query, form"},
      {"/main.php?a=1", std::nullopt, R"([("a","1"),("a","1")])", std::nullopt, "a query both URIs carry comes twice"},
      {"/main.php", FormParams{}, "[]", "[]", "an empty form adds nothing"},
  };
  // One session serves all the cases, so their records end up in the same database. Page logging
  // is switched on here because the test waits for the records.
  RefType ref = loadstate(logged_in_context(true));
  for (const Case& c : cases) {
    std::shared_ptr<ProcessedResult> result = processpage(ref, parse_uri_ref(c.target), c.form)();
    EXPECT_EQ(result->page, c.params) << c.why;
  }
  // Each record is written once its status is in, in whatever order that comes.
  TextRows rows = pageload_rows(std::size(cases));
  ASSERT_EQ(rows.size(), std::size(cases));
  for (const Case& c : cases) {
    // Rows are found by the requested URL, as their order is not fixed. The targets of the cases
    // must therefore stay different from one another.
    auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r[0] == c.target; });
    ASSERT_NE(row, rows.end()) << c.target;
    EXPECT_EQ((*row)[1], c.recorded) << c.why;
  }
}

TEST_F(PageProcessorTest, APageLoadIsRecordedWithTheStatusBeforeAndAfterIt) {
  RefType ref = loadstate(logged_in_context(true));
  ASSERT_TRUE(can_read_state(ref));
  // This page moves the fake game's turn count from 100 to 101. The two statuses in the record
  // thus differ, and the second can only come from a request made after the page.
  std::shared_ptr<ProcessedResult> result = processpage(ref, parse_uri_ref("/adventure.php"), std::nullopt)();
  ASSERT_TRUE(result->ok()) << result->page;
  EXPECT_EQ(result->page, "You adventure. Turn 101");

  TextRows rows = pageload_rows(1);
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  EXPECT_EQ(row[0], "/adventure.php");
  EXPECT_EQ(row[1], std::nullopt) << "no form parameters";
  EXPECT_EQ(row[2], game_.base_url() + "adventure.php");
  EXPECT_EQ(row[3], "You adventure. Turn 101");
  EXPECT_EQ(row[4], connection_session_id(ref));
  ASSERT_TRUE(row[5] && row[6]);
  EXPECT_NE(row[5]->find("\"turnsplayed\":\"100\""), std::string::npos) << *row[5];
  EXPECT_NE(row[6]->find("\"turnsplayed\":\"101\""), std::string::npos) << *row[6];
  // The session set is not among the three written out, although loadstate has filled it with the
  // pwd. The record therefore shows empty sets, and the pwd stays out of these columns.
  const std::string empty_sets = R"([("character",fromList []),("ascension",fromList []),("day",fromList [])])";
  EXPECT_EQ(row[7], empty_sets);
  EXPECT_EQ(row[8], empty_sets);
  EXPECT_TRUE(refSessionData(ref).apiStatusSlot.get().is_filled()) << "the status reloaded behind the page";
}

TEST_F(PageProcessorTest, ARedirectedPageIsTimedUnderTheRequestedUri) {
  game_.add_redirect("/redir.php", "/main.php?y=2");
  RefType ref = loadstate(logged_in_context());
  std::shared_ptr<ProcessedResult> result = processpage(ref, parse_uri_ref("/redir.php?x=1"), std::nullopt)();
  ASSERT_TRUE(result->ok()) << result->page;
  EXPECT_EQ(uri_to_string(result->uri), game_.base_url() + "main.php?y=2");

  // Read only after the waiter has returned, when both timing lines are queued. The final address
  // shows up in result->uri but nowhere in this log.
  std::string timing = info_log(ref, "timing-log.txt");
  EXPECT_NE(timing.find("] fetchpage: /redir.php?x=1 ("), std::string::npos) << timing;
  EXPECT_NE(timing.find("] processing: /redir.php?x=1 ("), std::string::npos) << timing;
  EXPECT_EQ(timing.find("main.php"), std::string::npos) << timing;
}

TEST(PageProcessorSilentGameTest, AGameThatNeverAnswersGivesTheBoxOverThePlaceholder) {
  ConsoleCapture console;
  SilentGame game;
  RefType& ref = game.ref();
  ProcessedResultWait wait = processpage(ref, parse_uri_ref("/main.php?pwd=0f1e2d3c"), std::nullopt);
  std::shared_ptr<ProcessedResult> result = wait();

  // The error names the path without its query, so the pwd of the request does not reach the page
  // shown to the user.
  const std::string error = "Network error: no answer from the game server for /main.php (reply) within 50 ms";
  EXPECT_FALSE(result->ok());
  // There is no server page to put the box into, so it stands before a fixed placeholder text. The
  // wording is "exception" here, where a failing script gives "error".
  EXPECT_EQ(result->page,
            "<pre style=\"color: red\">process-page.lua exception: " + error + "</pre>{ Lanternhop page processing. }");
  // This address, the empty headers and status 500 take the place of what the server would have
  // sent.
  EXPECT_EQ(uri_to_string(result->uri), "/error");
  EXPECT_TRUE(result->headers.empty());
  EXPECT_EQ(result->status, 500);
  EXPECT_TRUE(console.contains("ERROR: Exception while processing page[/main.php?pwd=********]: " + error))
      << "the pwd of the URI is masked";
  // The results are compared as pointers: the second call hands back the same object and does not
  // fetch the page again.
  EXPECT_EQ(wait(), result) << "a second run of the waiter gives the same result";
}

TEST(PageProcessorSilentGameTest, TheActionbarPathForgetsTheCachedActionbar) {
  struct Case {
    const char* target;
    std::optional<FormParams> params;
    const char* line;  // nullptr: neither a line nor a change
    const char* why;
  } cases[] = {
      {"/actionbar.php?action=fetch", std::nullopt, "DEBUG: requested actionbar: /actionbar.php?action=fetch | Nothing",
       "the query is not part of the path"},
      {"/actionbar.php", FormParams{{"action", "set"}, {"pwd", "0f1e2d3c"}},
       "DEBUG: requested actionbar: /actionbar.php | Just [(\"action\",\"set\"),(\"pwd\",\"********\")]",
       "a store, its pwd masked"},
      {"/actionbar.phpx", std::nullopt, nullptr, "another path"},
      {"/game/actionbar.php", std::nullopt, nullptr, "the path must be exactly that"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The capture and the game are made anew for each case, so lines and a cleared cache from one
    // case cannot pass for those of the next.
    ConsoleCapture console;
    SilentGame game;
    RefType& ref = game.ref();
    refSessionData(ref).cachedActionbar.set("{\"pages\":[]}");
    ProcessedResultWait wait = processpage(ref, parse_uri_ref(c.target), c.params);
    // Checked before the waiter runs: the cache is cleared within the call to processpage itself,
    // so a reader cannot get the old actionbar while the fetch is under way.
    EXPECT_EQ(refSessionData(ref).cachedActionbar.get().has_value(), c.line == nullptr);
    EXPECT_EQ(lines_starting(console.lines(), "DEBUG: requested actionbar"),
              c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
    EXPECT_FALSE(wait()->ok()) << "the cache is forgotten even though the fetch fails";
  }
}

TEST(PageProcessorSilentGameTest, EachSubmittedPageWritesItsFilesDownloadedLine) {
  testing::TempDir dir;
  struct Case {
    std::optional<FormParams> params;
    const char* line;
  } cases[] = {
      {std::nullopt, "/inv_use.php?x=1  Nothing"},
      {FormParams{{"which", "3"}, {"pwd", "secret"}},
       "/inv_use.php?x=1  Just [(\"which\",\"3\"),(\"pwd\",\"********\")]"},
  };
  // Both pages go through one context, so their lines are queued in one place and written to the
  // same file.
  SilentGame game;
  RefType& ref = game.ref();
  // The logs must be open before the first page is submitted, since that is when its line is made.
  open_text_logs(ref.globalRefs, dir.path());
  // The final call runs each waiter to its end. The fetches fail, but the results are ignored
  // because the line is written for a submitted page whether or not it is answered.
  for (const Case& c : cases) processpage(ref, parse_uri_ref("/inv_use.php?x=1"), c.params)();
  run_request_log_actions(ref);
  // The lines stand in the order of submission. A request without a form ends in "Nothing", one
  // with a form in "Just" and its list, where the pwd is masked but the other values stay
  // readable.
  EXPECT_EQ(read_file(dir.path() / "files-downloaded.txt"), std::string(cases[0].line) + "\n" + cases[1].line + "\n");
}

}  // namespace
}  // namespace lanternhop
