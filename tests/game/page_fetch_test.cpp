/*
 * Runs fetch_game_page and checks what its FetchWaiters deliver: the page, and the slot of the
 * status load that a reload sends right behind it. One group of tests talks to fake servers over
 * both connection kinds. Another uses a connection that nobody serves, where the test pops the
 * queued request and fills or fails its reply slot by hand. Fetches on one RefType share the
 * session's status slot, its last status and result, the time of the last answer and the queue of
 * log lines. Those lines reach http-log.txt only when the queued actions are run.
 */
#include "game/page_fetch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "foundation/labelled_thread.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/log_value_cut.h"
#include "foundation/text_logs.h"
#include "game/api_info.h"
#include "game/server_request.h"
#include "support/error_of.h"
#include "support/console_capture.h"
#include "support/fake_game.h"
#include "support/game_context.h"
#include "support/temp_dir.h"
#include "support/test_connect_proxy.h"
#include "support/test_pki.h"

namespace lanternhop {
namespace {

using namespace std::chrono_literals;
using testing::error_of;
using testing::ConnectionKind;
using testing::ConsoleCapture;
using testing::FakeGame;
using testing::FakeReply;
using testing::TempDir;

// Returns the case of the LanternhopException that the action throws; other exception types pass
// through. The InternalError at the end only satisfies the return type, because the recorded
// failure already fails the test.
LanternhopException::Case case_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const LanternhopException& e) {
    return e.which();
  }
  ADD_FAILURE() << "no LanternhopException";
  return LanternhopException::Case::InternalError;
}

// Counts requests by the start of their path. The target is parsed first because it may be an
// absolute URI with a query, and rfind from position 0 matches only at the very beginning of the
// path.
std::size_t requests_to(FakeGame& game, const std::string& path_start) {
  std::size_t count = 0;
  for (const auto& request : game.server().requests())
    if (parse_uri_ref(request.target).path.rfind(path_start, 0) == 0) ++count;
  return count;
}

class PageFetchTest : public ::testing::TestWithParam<ConnectionKind> {
 protected:
  // Each call makes a new session against the same game, so a test that loops over cases gets
  // fresh status slots while the game keeps its recorded requests.
  RefType context() { return testing::make_game_context(game.base_url(), game.session_cookie(), GetParam()); }
  FetchWaiters fetch(const RefType& ref, const std::string& uri, bool reload,
                     std::optional<FormParams> params = std::nullopt) {
    return fetch_game_page(ref, parse_uri_ref(uri), params, reload);
  }

  FakeGame game;
};

INSTANTIATE_TEST_SUITE_P(BothConnectionKinds, PageFetchTest,
                         ::testing::Values(ConnectionKind::KeepAlive, ConnectionKind::Http10),
                         [](const auto& info) { return info.param == ConnectionKind::KeepAlive ? "KeepAlive" : "Http10"; });

TEST_P(PageFetchTest, TheStatusReloadedBehindAPageDescribesTheGameAsThePageLeftIt) {
  RefType ref = context();
  // A handle on the slot from before the reload. same_slot compares identity and not content, so
  // it can tell a replaced slot from one that was filled again.
  OneShot<JsonValue> before = refSessionData(ref).apiStatusSlot.get();

  FetchWaiters waiters = fetch(ref, "/adventure.php", true);
  // Read straight after the fetch returns, with no wait in between: whoever asks the session for
  // its status from now on must get the new load, not the old one.
  OneShot<JsonValue> current = refSessionData(ref).apiStatusSlot.get();
  EXPECT_FALSE(current.same_slot(before)) << "the reload put a fresh slot in place before returning";

  FetchedPage page = waiters.waitPage();
  EXPECT_EQ(page.pageStatus, 200);
  EXPECT_EQ(page.pageBody, "You adventure. Turn 101");
  EXPECT_EQ(uri_to_string(page.pageUri), game.server().url("/adventure.php"));
  EXPECT_TRUE(waiters.waitStatusSlot().same_slot(current));

  ApiInfo info = parse_api_status(waiters.waitStatus());
  // The adventure moved the game to turn 101. A status request that overtook the page would report
  // the count from before it.
  EXPECT_EQ(info.apiTurnsPlayed(), 101) << "the status request went behind the page";
  EXPECT_EQ(info.apiName(), "Testchar");
  EXPECT_EQ(info.apiAscension(), 3);
  // These two fields are read without a further wait once waitStatus has returned, so the load has
  // to store its result in the session before it fills the slot.
  EXPECT_EQ(refSessionData(ref).lastApiStatus.get(), waiters.waitStatus());
  EXPECT_TRUE(refSessionData(ref).lastApiStatusResult.get()->ok());
  EXPECT_FALSE(before.is_filled()) << "a waiter on the old slot keeps waiting for its own load";
  EXPECT_EQ(waiters.waitPage().pageBody, page.pageBody) << "waiting again gives the same page";
}

// A process out of threads (under a memory limit, say): whoever waits for the
// thread that could not be started hears of it at once, not at the end of its wait.
TEST_P(PageFetchTest, AThreadThatCannotBeStartedFailsItsWaitersAtOnce) {
  // Lifts the refusal when the test ends, also when it ends early. Otherwise the predicate would
  // go on refusing threads in later tests.
  struct RefusalEnds {
    ~RefusalEnds() { refuse_thread_starts(nullptr); }
  } refusal_ends;
  ConsoleCapture console;
  RefType ref = context();
  // The waits are long on purpose. A waiter that was not told of the refusal would end after 30 s
  // with a timeout text, which does not match the text expected below.
  FetchLimits waits{30s, 30s, 30s};
  const std::string refused = "pthread_create: Resource temporarily unavailable";

  // The predicate sees the label of each thread about to start, so only the status load is refused
  // and the thread that answers the page still runs.
  refuse_thread_starts([](const std::string& label) { return label == "HTTP:load_api_status_to_mv"; });
  FetchWaiters page = fetch_game_page(ref, parse_uri_ref("/adventure.php"), std::nullopt, true, waits);
  EXPECT_EQ(error_of([&] { wait_for_status(refSessionData(ref).apiStatusSlot.get(), waits.statusWait); }), refused);
  EXPECT_EQ(page.waitPage().pageBody, "You adventure. Turn 101") << "the page itself went on";
  EXPECT_TRUE(console.wait_for_line("WARNING: HTTP:load_api_status_to_mv: no thread could be started: " + refused));

  // Now the thread that takes the page's answer is refused. There is no reload here, so the page
  // waiter is the one that has to hear of it.
  refuse_thread_starts([](const std::string& label) { return label == "HTTP:mv_val"; });
  FetchWaiters unanswered = fetch_game_page(ref, parse_uri_ref("/main.php"), std::nullopt, false, waits);
  EXPECT_EQ(error_of([&] { unanswered.waitPage(); }), refused);
}

TEST_P(PageFetchTest, WithoutReloadTheFetchHandsOutTheSlotItFound) {
  RefType ref = context();
  OneShot<JsonValue> current = refSessionData(ref).apiStatusSlot.get();
  FetchWaiters waiters = fetch(ref, "/main.php", false);
  EXPECT_EQ(waiters.waitPage().pageBody, "Main page of Testchar");
  EXPECT_TRUE(waiters.waitStatusSlot().same_slot(current));
  // Nobody loads this slot: without a reload the fetch passes the session's slot on as it is, and
  // waiting for its value would last until some other fetch fills it or the limit ends the wait.
  EXPECT_FALSE(current.is_filled());
  EXPECT_EQ(requests_to(game, "/api.php"), 0u);
}

// The caller that takes a fetch's answer steps gets the first fetch's only: a later one
// on the same thread is answered by its own thread, and so is one after a start that
// failed. The steps it runs serve that fetch's waiters as well.
TEST_P(PageFetchTest, AnswerStepsTakenByTheCallerAreTheFirstFetchsOnly) {
  RefType ref = context();
  // Bounded waits turn an answer that nobody delivers into a failed test after 5 s instead of a
  // long stall.
  FetchLimits bounded{5s, 5s, 5s};
  FetchWaiters first, second;
  FetchAnswer answer = fetch_with_answer_on_caller([&] {
    first = fetch_game_page(ref, parse_uri_ref("/adventure.php"), std::nullopt, true, bounded);
    second = fetch_game_page(ref, parse_uri_ref("/main.php"), std::nullopt, false, bounded);
  });
  ASSERT_TRUE(answer);
  // This comes before answer() is called. If the second fetch had also left its steps to the
  // caller, nobody would be running them and this wait would time out.
  EXPECT_EQ(second.waitPage().pageBody, "Main page of Testchar") << "answered without the caller";

  // Runs the first fetch's steps on this thread. Waiting on first before this call would time out,
  // because this thread is the one that has to fill its page.
  std::shared_ptr<const FetchedPage> page = answer();
  EXPECT_EQ(page->pageBody, "You adventure. Turn 101");
  EXPECT_EQ(first.waitPage().pageBody, page->pageBody);
  EXPECT_EQ(parse_api_status(first.waitStatus()).apiTurnsPlayed(), 101);

  // The exception leaves through the helper, and the offer to take the steps must end with it. If
  // it stayed open, the next fetch would hand its steps to a caller that never runs them, and its
  // waitPage would time out.
  EXPECT_THROW(fetch_with_answer_on_caller([] { throw std::runtime_error("no fetch"); }), std::runtime_error);
  EXPECT_EQ(fetch_game_page(ref, parse_uri_ref("/main.php"), std::nullopt, false, bounded).waitPage().pageStatus, 200);
}

TEST_P(PageFetchTest, ARelativeRedirectIsANewFetchThatReloadsTheStatusAgain) {
  game.add_redirect("/old.php", "/main.php", 302, {{"Set-Cookie", "seen=1; path=/"}});
  RefType ref = context();
  FetchWaiters waiters = fetch(ref, "/old.php", true);

  FetchedPage page = waiters.waitPage();
  EXPECT_EQ(uri_to_string(page.pageUri), game.server().url("/main.php"));
  EXPECT_EQ(page.pageBody, "Main page of Testchar");
  ASSERT_GE(page.pageHeaders.size(), 2u);
  // The headers of the redirect come ahead of those of the final page. Without them the cookie set
  // by /old.php would be lost on the way to whoever asked for the page.
  EXPECT_EQ(page.pageHeaders[0], (std::pair<std::string, std::string>("Set-Cookie", "seen=1; path=/")));
  EXPECT_EQ(page.pageHeaders[1], (std::pair<std::string, std::string>("Location", "/main.php")));

  // /old.php started one status load and the follow-up fetch to /main.php a second. The waiter has
  // to follow the redirect to the second slot, since the first load may describe the game before
  // /main.php was loaded.
  OneShot<JsonValue> slot = waiters.waitStatusSlot();
  EXPECT_TRUE(slot.same_slot(refSessionData(ref).apiStatusSlot.get()))
      << "the follow-up fetch's slot, which is the one left in the session";
  EXPECT_EQ(parse_api_status(wait_for_status(slot)).apiName(), "Testchar");
  // The status requests run apart from the page, so the list of requests is read only after all
  // four have arrived.
  EXPECT_TRUE(game.server().wait_for_requests(4)) << "both reloads went out";
  EXPECT_EQ(requests_to(game, "/api.php"), 2u);
  auto requests = game.server().requests();
  std::vector<std::string> paths;
  for (const auto& r : requests) paths.push_back(parse_uri_ref(r.target).path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/old.php", "/api.php", "/main.php", "/api.php"}))
      << "each status request right behind its page";
}

TEST_P(PageFetchTest, AnEndlessRedirectChainEndsWithAnError) {
  game.add_redirect("/loop.php", "/loop.php");
  RefType ref = context();
  FetchWaiters waiters = fetch(ref, "/loop.php", false);
  EXPECT_EQ(error_of([&] { waiters.waitPage(); }),
            "Network error: Too many redirects (more than 20) while loading /loop.php");
  // The slot handed out depends on where the redirects end, so a chain that fails has no slot to
  // give and both waits raise the same error.
  EXPECT_EQ(error_of([&] { waiters.waitStatusSlot(); }), error_of([&] { waiters.waitPage(); }));
  // The first request plus 20 followed redirects make 21. The answer to the last one is the
  // redirect too many, and it is not followed.
  EXPECT_EQ(requests_to(game, "/loop.php"), 21u);
}

TEST_P(PageFetchTest, AnAbsoluteRedirectToAnotherHostCarriesNoCookie) {
  testing::FakeGameServer foreign;
  foreign.set_handler([](const testing::RecordedRequest& r) { return testing::http_answer(r, 200, "offsite"); });
  std::string offsite = "http://localhost:" + std::to_string(foreign.port()) + "/landing.php";
  game.add_redirect("/out.php", offsite);
  RefType ref = context();
  ConsoleCapture console;

  FetchedPage page = fetch(ref, "/out.php", false).waitPage();

  EXPECT_EQ(page.pageBody, "offsite");
  EXPECT_EQ(uri_to_string(page.pageUri), offsite);
  ASSERT_EQ(foreign.requests().size(), 1u);
  EXPECT_EQ(foreign.requests()[0].header("Cookie"), std::nullopt);
  EXPECT_TRUE(console.contains("DEBUG: ==> remote redirected " + game.server().url("/out.php") + " => " + offsite));
  // The one queued line belongs to /out.php, which went over the session's connection.
  EXPECT_EQ(ref.logRefs.httpLogQueue.size(), 1u) << "the one-shot request writes no HTTP-log line";
}

TEST_P(PageFetchTest, TheStatusSlotTellsWhereTheStatusRequestEnded) {
  struct Case {
    testing::ApiAnswer answer;
    LanternhopException::Case expected;
    const char* why;
  };
  const Case cases[] = {
      {testing::ApiAnswer::RedirectToMaint, LanternhopException::Case::NotLoggedInException, "maintenance"},
      {testing::ApiAnswer::RedirectToLogin, LanternhopException::Case::NotLoggedInException, "session gone"},
      {testing::ApiAnswer::RedirectToAfterlife, LanternhopException::Case::InValhallaException, "between lives"},
  };
  for (const Case& c : cases) {
    game.set_api_answer(c.answer);
    // A new session for each case, so a last status or result cannot carry over from the round
    // before.
    RefType ref = context();
    FetchWaiters waiters = fetch(ref, "/main.php", true);
    // Waiting for the status first means that the load has finished when the session's fields are
    // read.
    EXPECT_EQ(case_of([&] { waiters.waitStatus(); }), c.expected) << c.why;
    EXPECT_FALSE(refSessionData(ref).lastApiStatusResult.get()->ok()) << c.why;
    EXPECT_EQ(refSessionData(ref).lastApiStatus.get(), std::nullopt) << c.why;
    EXPECT_EQ(waiters.waitPage().pageStatus, 200) << "the page itself is fine: " << c.why;
  }
}

TEST_P(PageFetchTest, AStatusFromAnyOtherPathIsAMismatch) {
  // The redirect ends on a page that answers normally, so only the final URI gives the mismatch
  // away. The load has to judge that URI as well as the answer's status.
  game.add_redirect("/api.php", "/logout.php");
  game.add_page("/logout.php", "bye");
  RefType ref = context();
  ConsoleCapture console;
  FetchWaiters waiters = fetch(ref, "/main.php", true);
  EXPECT_EQ(error_of([&] { waiters.waitStatus(); }),
            "Error loading URL: /api.php, received: " + game.server().url("/logout.php"));
  EXPECT_TRUE(console.contains("WARNING: got uri: " + game.server().url("/logout.php") + " when raw-getting API"));
}

// Runs the test inside a fresh working directory, where logs/api/ is relative to.
class InWorkingDirectory {
 public:
  // old_ is read in the initialiser, before the body changes the directory; the other way round
  // the old directory would be lost.
  explicit InWorkingDirectory(const std::filesystem::path& path) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~InWorkingDirectory() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// Returns the contents of the files in logs/api and checks each name on the way. Without that
// directory the result is empty, which means that nothing was kept. The order is that of the
// directory iterator, so comparisons are dependable for a single file only.
std::vector<std::string> invalid_api_files(const std::filesystem::path& dir) {
  std::vector<std::string> bodies;
  if (!std::filesystem::exists(dir / "logs/api")) return bodies;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "logs/api")) {
    std::string name = entry.path().filename().string();
    EXPECT_EQ(name.rfind("invalid-api-result-", 0), 0u) << name;
    // The length is tested first because size() - 6 would wrap around for a shorter name.
    EXPECT_TRUE(name.size() > 6 && name.substr(name.size() - 6) == "s.json") << name;
    std::ifstream file(entry.path(), std::ios::binary);
    std::stringstream body;
    body << file.rdbuf();
    bodies.push_back(body.str());
  }
  return bodies;
}

TEST_P(PageFetchTest, AnAnswerThatIsNoJsonObjectIsKeptInTheInvalidApiFile) {
  TempDir dir;
  // Declared after dir and so destroyed before it: the process has left the directory by the time
  // dir's destructor runs. The working directory belongs to the whole process, not to one thread.
  InWorkingDirectory here(dir.path());
  struct Case {
    const char* body;
    const char* why;
  };
  const Case cases[] = {{"[1,2,3]", "valid JSON but an array"}, {"<html>oops</html>", "not JSON at all"}};
  for (const Case& c : cases) {
    // Clears the file of the round before, so the comparison below finds the body of this case
    // alone.
    std::filesystem::remove_all(dir.path() / "logs");
    game.set_api_raw_body(c.body);
    RefType ref = context();
    FetchWaiters waiters = fetch(ref, "/main.php", true);
    // This wait also orders the test: the file must already be written when the waiter gets its
    // error, because the directory is read right afterwards.
    EXPECT_EQ(case_of([&] { waiters.waitStatus(); }), LanternhopException::Case::ApiPageException) << c.why;
    EXPECT_EQ(invalid_api_files(dir.path()), std::vector<std::string>{c.body}) << c.why;
  }
}

TEST_P(PageFetchTest, EachAnswerQueuesItsHttpLogLineWithTheUriAsGiven) {
  TempDir dir;
  game.add_page("/actionbar.php", "{}");
  RefType ref = context();
  open_text_logs(ref.globalRefs, dir.path());

  // Each fetch is waited for before the next begins, which fixes the order of the three log lines.
  fetch(ref, "/actionbar.php", false).waitPage();
  fetch(ref, "/actionbar.php", false, FormParams{{"action", "set"}, {"format", "json"}}).waitPage();
  // What any web page can make the browser send: each value keeps a few KiB.
  const std::string long_uri = "/actionbar.php?a=" + std::string(100000, 'y');
  const std::string long_value(100000, 'z');
  fetch(ref, long_uri, false, FormParams{{"v", long_value}}).waitPage();
  // The fetches have only queued their lines so far; this writes them to the file.
  testing::run_http_log_actions(ref);

  std::ifstream log(dir.path() / "http-log.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  // Drops everything up to and including the duration. The 4 is the length of the text searched
  // for.
  auto request_text = [](const std::string& line) { return line.substr(line.find("ms] ") + 4); };
  EXPECT_EQ(request_text(lines[0]), "/actionbar.php");
  EXPECT_EQ(request_text(lines[1]), "/actionbar.php [(\"action\",\"set\"),(\"format\",\"json\")]");
  // Builds the expected cut: the first kLogValueLimit bytes, then the full size. The URI is 17
  // bytes plus 100000, so its note says 100017 bytes. The parameters are cut on their own, and
  // with 10 bytes of brackets and quotes around the value theirs says 100010.
  auto cut = [](const std::string& full) {
    return full.substr(0, kLogValueLimit) + "...[cut: " + std::to_string(full.size()) + " bytes]";
  };
  EXPECT_EQ(request_text(lines[2]), cut(long_uri) + " " + cut("[(\"v\",\"" + long_value + "\")]"));
  // Reads a fixed column, so a change to the width of the fields at the start of the line moves
  // the tag.
  EXPECT_EQ(lines[0].substr(38, 2), "s ") << "the connection tag";
}

TEST(PageFetchCookieTest, AnAbsoluteUriOnAnotherHostGetsNoCookie) {
  testing::FakeGameServer foreign;
  FakeGame game;
  RefType ref = testing::make_game_context(game.base_url(), game.session_cookie(), ConnectionKind::Http10);
  // Here the foreign URI is given by the caller and not by a redirect, so the fetch itself has to
  // notice that the host is not the session's.
  fetch_game_page(ref, parse_uri_ref("http://localhost:" + std::to_string(foreign.port()) + "/x"), std::nullopt, false)
      .waitPage();
  ASSERT_EQ(foreign.requests().size(), 1u);
  EXPECT_EQ(foreign.requests()[0].header("Cookie"), std::nullopt);
}

// A session connection that nobody serves: the test plays the connection.
RefType unserved_context() {
  RefType ref;
  ref.otherRefs.connection.serverBaseUri = parse_uri_ref("http://game.invalid/");
  ref.otherRefs.connection.serverConnection = std::make_shared<ServerConnection>();
  ref.otherRefs.connection.cookie = "PHPSESSID=abc";
  ref.otherRefs.sessionData = make_session_data(std::chrono::system_clock::now(), nullptr);
  return ref;
}

TEST(PageFetchFailureTest, AnErrorInTheReplySlotBecomesAnHttpRequestException) {
  RefType ref = unserved_context();
  FetchWaiters waiters = fetch_game_page(ref, parse_uri_ref("/inventory.php?which=2"), std::nullopt, false);
  // The fetch queues its request with the URI already resolved against the session's base, here
  // turning a bare path into one on game.invalid.
  ServerRequest item = ref.otherRefs.connection.serverConnection->requests.pop();
  EXPECT_EQ(uri_to_string(item.requestUri), "http://game.invalid/inventory.php?which=2");
  EXPECT_EQ(item.request.method, "GET");
  item.replySlot.fail(std::make_exception_ptr(LanternhopException::Network("slowHTTP error: [ErrorClosed]")));

  // The new message names the path without its query and keeps the original error's text, prefix
  // included, inside the parentheses.
  EXPECT_EQ(error_of([&] { waiters.waitPage(); }),
            "Network connection error while loading /inventory.php (exception: Network error: slowHTTP error: "
            "[ErrorClosed])");
  EXPECT_EQ(ref.logRefs.httpLogQueue.size(), 0u) << "no log line without an answer";
}

TEST(PageFetchFailureTest, TheLoggedDurationRunsFromThePreviousAnswerWhenThatEndedLater) {
  TempDir dir;
  RefType ref = unserved_context();
  open_text_logs(ref.globalRefs, dir.path());
  // Sets the previous answer's end one hour ahead. A duration counted from there comes out near
  // -3600000 ms, while one counted from the request's own start would be a small positive number.
  const Time later = std::chrono::system_clock::now() + 1h;
  ref.otherRefs.connection.lastRequestTime.set(later);

  FetchWaiters waiters = fetch_game_page(ref, parse_uri_ref("/main.php"), std::nullopt, false);
  ServerRequest item = ref.otherRefs.connection.serverConnection->requests.pop();
  item.replySlot.fill(ServerReply{item.requestUri, "body", {}, 200, {}});
  EXPECT_EQ(waiters.waitPage().pageBody, "body");
  testing::run_http_log_actions(ref);

  std::ifstream log(dir.path() / "http-log.txt");
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  // Skips the first bracketed field and reads the number after the next opening bracket; stod
  // stops at the unit by itself.
  std::string field = line.substr(line.find("] ") + 2);
  double ms = std::stod(field.substr(field.find('[') + 1));
  // The result is -3600000 plus the milliseconds the test needed, so the bounds allow it one
  // second, and 1 ms for rounding on the other side.
  EXPECT_LT(ms, -3599000.0) << line;
  EXPECT_GT(ms, -3600001.0) << line;
  EXPECT_LT(ref.otherRefs.connection.lastRequestTime.get(), later) << "the answer's end time replaced it";
}

TEST(PageFetchFailureTest, AStatusSlotKeepsItsFirstOutcome) {
  RefType ref = unserved_context();
  OneShot<JsonValue> slot;
  // The slot is filled before the failed load is reported, as if another load had won.
  slot.fill(JsonValue(JsonValue::Object{{"status", JsonValue(JsonValue::Object{})}}));
  load_api_page(ref, slot, Outcome<FetchWaiters>::failure(std::make_exception_ptr(LanternhopException::NotLoggedIn())));
  EXPECT_TRUE(wait_for_status(slot, 1s).is_object()) << "the later outcome is dropped";
  // The slot and the session may therefore disagree: the slot keeps its first outcome for its
  // waiters, while the session's fields follow the load that finished last.
  EXPECT_FALSE(refSessionData(ref).lastApiStatusResult.get()->ok()) << "but it is the latest finished load";
  EXPECT_EQ(refSessionData(ref).lastApiStatus.get(), std::nullopt);
}

TEST(PageFetchFailureTest, WaitsOnAGameThatNeverAnswersEndWithAClearError) {
  RefType ref = unserved_context();
  ConsoleCapture console;
  // The first limit is for the reply and the second for the page. With the short one first, the
  // thread that waits for the reply gives up and passes its error on to the page waiter, well
  // within the 30 s.
  FetchLimits limits{50ms, 30s, 50ms};
  FetchWaiters waiters = fetch_game_page(ref, parse_uri_ref("/main.php"), std::nullopt, true, limits);
  EXPECT_EQ(error_of([&] { waiters.waitPage(); }),
            "Network error: no answer from the game server for /main.php (reply) within 50 ms");
  EXPECT_TRUE(console.wait_for_line(
      "WARNING: httpreq read exception for /main.php: Network error: no answer from the game server for "
      "/main.php (reply) within 50 ms"));
  EXPECT_EQ(case_of([&] { wait_for_status(refSessionData(ref).apiStatusSlot.get(), 30s); }),
            LanternhopException::Case::NetworkError)
      << "the status load behind it ends the same way";

  // Now the page limit is the short one: the waiter leaves after 50 ms while the answer thread
  // would go on waiting for its reply for up to 30 s.
  FetchLimits short_page{30s, 50ms, 50ms};
  FetchWaiters stuck = fetch_game_page(ref, parse_uri_ref("/slow.php"), std::nullopt, false, short_page);
  // The slot is known only once the page has ended, since a redirect may replace it. That is why
  // this wait runs into the page limit.
  EXPECT_EQ(error_of([&] { stuck.waitStatusSlot(); }),
            "Network error: no answer from the game server for /slow.php (page) within 50 ms");
  // Let its answer thread end now rather than in some later test.
  for (;;) {
    // Requests given up earlier may still stand ahead in the queue, so the loop fails what it pops
    // until it has reached /slow.php.
    ServerRequest item = ref.otherRefs.connection.serverConnection->requests.pop();
    item.replySlot.fail(std::make_exception_ptr(LanternhopException::Network("test over")));
    if (item.requestUri.path == "/slow.php") break;
  }
}


// Gives each test a readable suffix. GoogleTest accepts only letters, digits and underscores
// there.
std::string kind_name(const ::testing::TestParamInfo<ConnectionKind>& info) {
  return info.param == ConnectionKind::KeepAlive ? "KeepAlive" : "Http10";
}

// A requester that gave up was told its request failed; the request must not go out
// afterwards, or a user who tries again has done the action twice. Each connection
// kind is held up its own way while the first POST waits: the keep-alive one by a
// server that cannot be reached, the HTTP/1.0 one by a slow answer ahead of it.
class GiveUpTest : public ::testing::TestWithParam<ConnectionKind> {
 protected:
  // The value of which tells the posts apart in the server's record, as they share one path.
  FetchWaiters post(const RefType& ref, const std::string& which, FetchLimits limits = {}) {
    return fetch_game_page(ref, parse_uri_ref("/inv_use.php"), FormParams{{"which", which}}, false, limits);
  }

  testing::FakeGameServer server{testing::FakeGameServer::Options{.keep_alive = true}};
};

INSTANTIATE_TEST_SUITE_P(BothConnectionKinds, GiveUpTest,
                         ::testing::Values(ConnectionKind::KeepAlive, ConnectionKind::Http10), kind_name);

TEST_P(GiveUpTest, APostGivenUpBeforeItWasWrittenNeverReachesTheServer) {
  ConsoleCapture console;
  RefType ref = testing::make_game_context(server.url("/"), "PHPSESSID=abc", GetParam());
  std::size_t slow_answer = server.new_gate();
  std::optional<FetchWaiters> ahead;
  // The keep-alive connection sends requests without waiting for earlier answers, so a slow answer
  // would not hold the POST back; it has to be kept from connecting at all.
  if (GetParam() == ConnectionKind::KeepAlive) {
    server.refuse_connections();
  } else {
    server.push_reply(FakeReply::ok("slow").after_gate(slow_answer));
    ahead = fetch_game_page(ref, parse_uri_ref("/slow.php"), std::nullopt, false);
    // The slow request has to be at the server before the POST is queued. That way it is the one
    // that takes the gated reply, and the POST is stuck behind it.
    ASSERT_TRUE(server.wait_for_requests(1));
  }

  FetchWaiters given_up = post(ref, "first", FetchLimits{300ms, 30s, 30s});
  EXPECT_EQ(error_of([&] { given_up.waitPage(); }),
            "Network error: no answer from the game server for /inv_use.php (reply) within 300 ms");
  // Queued while the connection is still held up, so the given-up POST and the retry are both
  // waiting when it is released. Only the knowledge that the first was given up can keep it back.
  FetchWaiters retried = post(ref, "retried");

  if (GetParam() == ConnectionKind::KeepAlive)
    server.accept_connections();
  else
    server.open_gate(slow_answer);
  EXPECT_EQ(retried.waitPage().pageBody, "ok");
  // Set only in the HTTP/1.0 run, where it confirms that the held answer was delivered normally.
  if (ahead) {
    EXPECT_EQ(ahead->waitPage().pageBody, "slow");
  }

  // Items are served in queue order, so the first POST can no longer go out once the
  // retried one has been answered.
  std::vector<std::string> posts;
  for (const auto& request : server.requests())
    if (request.method == "POST") posts.push_back(request.body);
  EXPECT_EQ(posts, std::vector<std::string>{"which=retried"});
}


// A game server given as an https URL is spoken to over TLS on both connection kinds:
// pages, form posts and the cookie never cross the network in the clear.
class TlsSessionTest : public ::testing::TestWithParam<ConnectionKind> {
 protected:
  // The list can read server_ and dir_ because both are declared ahead of the members that use
  // them. The CA written below is the one behind the certificate that server_ presents by default.
  TlsSessionTest()
      : ca_file_(dir_.str() + "/ca.pem"),
        https_port_("LANTERNHOP_HTTPS_PORT", std::to_string(server_.tls_port()).c_str()),
        trust_("LANTERNHOP_TLS_CA_FILE", ca_file_.c_str()),
        no_proxy_("LANTERNHOP_USE_PROXY_SERVER", nullptr) {
    testing::write_text_file(ca_file_, testing::shared_test_pki().caCertPem);
    // Each answer names the path it belongs to, so an answer handed to the wrong fetch would show.
    server_.set_handler([](const testing::RecordedRequest& r) { return FakeReply::ok("page " + r.path()); });
  }

  // Names no port: the client takes it from LANTERNHOP_HTTPS_PORT.
  static constexpr const char* kBase = "https://localhost/";
  TempDir dir_;
  testing::FakeGameServer server_{testing::FakeGameServer::Options{.keep_alive = true, .tls = true}};
  std::string ca_file_;
  testing::ScopedEnv https_port_;
  testing::ScopedEnv trust_;
  testing::ScopedEnv no_proxy_;
};

INSTANTIATE_TEST_SUITE_P(BothConnectionKinds, TlsSessionTest,
                         ::testing::Values(ConnectionKind::KeepAlive, ConnectionKind::Http10), kind_name);

TEST_P(TlsSessionTest, PagesAndPostsGoOverTls) {
  RefType ref = testing::make_game_context(kBase, "PHPSESSID=s3cr3t", GetParam());
  // Queued at once: the keep-alive connection has them all out before the first answer.
  std::vector<FetchWaiters> fetches = {
      fetch_game_page(ref, parse_uri_ref("/main.php"), std::nullopt, false),
      fetch_game_page(ref, parse_uri_ref("/inv_use.php"), FormParams{{"which", "3"}}, false),
      fetch_game_page(ref, parse_uri_ref("/charpane.php"), std::nullopt, false),
  };
  EXPECT_EQ(fetches[0].waitPage().pageBody, "page /main.php");
  EXPECT_EQ(fetches[1].waitPage().pageBody, "page /inv_use.php");
  EXPECT_EQ(fetches[2].waitPage().pageBody, "page /charpane.php");

  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& request : seen) {
    EXPECT_TRUE(request.tls) << request.target;
    EXPECT_EQ(request.header("Cookie"), "PHPSESSID=s3cr3t") << request.target;
    EXPECT_EQ(request.target.rfind(kBase, 0), 0u) << request.target;
  }
  EXPECT_EQ(seen[1].body, "which=3");
  // Only the keep-alive kind promises one shared connection, so the HTTP/1.0 run leaves this
  // unchecked.
  if (GetParam() == ConnectionKind::KeepAlive) {
    EXPECT_EQ(seen[2].connection, seen[0].connection) << "one TLS connection carries them all";
  }
}

// A refused certificate is the requester's error at once: trying again cannot help,
// and nothing of the session reaches a server that may not be the game's.
TEST_P(TlsSessionTest, AServerWhoseCertificateIsRefusedNeverSeesTheSession) {
  std::string other_ca = dir_.str() + "/other-ca.pem";
  // A newly made PKI has a CA of its own, which did not sign the server's certificate. The file is
  // well formed, so what fails is the trust and not the loading.
  testing::write_text_file(other_ca, testing::make_test_pki().caCertPem);
  testing::ScopedEnv distrust("LANTERNHOP_TLS_CA_FILE", other_ca.c_str());
  RefType ref = testing::make_game_context(kBase, "PHPSESSID=s3cr3t", GetParam());
  // The reply limit is 30 s, so an error that arrived by timeout would carry another text than the
  // handshake error expected below.
  FetchWaiters waiters =
      fetch_game_page(ref, parse_uri_ref("/main.php"), std::nullopt, false, FetchLimits{30s, 60s, 60s});
  std::string error = error_of([&] { waiters.waitPage(); });
  EXPECT_EQ(error.rfind("Network connection error while loading /main.php (exception: TLS handshake with localhost", 0),
            0u)
      << error;
  // This is OpenSSL's wording for a chain whose issuer is not in the trust store, so another TLS
  // failure would not pass for it.
  EXPECT_NE(error.find("unable to get local issuer certificate"), std::string::npos) << error;
  EXPECT_TRUE(server_.requests().empty());
}

TEST_P(TlsSessionTest, ThroughAProxyTheSessionRunsInsideATlsTunnel) {
  testing::TestConnectProxy proxy;
  std::string proxy_value = "127.0.0.1:" + std::to_string(proxy.port());
  testing::ScopedEnv use_proxy("LANTERNHOP_USE_PROXY_SERVER", proxy_value.c_str());
  // The proxy is given in two places, in the environment and as the session's own proxy URI, and
  // both name the same port.
  RefType ref = testing::make_game_context(kBase, "PHPSESSID=s3cr3t", GetParam(), "proxy://" + proxy_value + "/");
  // The server ends the connection after its answer, so the tunnel ends and the proxy
  // tells what it saw.
  server_.push_reply(FakeReply::bytes("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 11\r\n\r\nsecret page")
                         .then_keep_open(false));
  // The secret values cover three parts of a request: the path, the form body and the cookie.
  FetchedPage page =
      fetch_game_page(ref, parse_uri_ref("/account.php"), FormParams{{"pwd", "hunter2"}}, false).waitPage();
  EXPECT_EQ(page.pageBody, "secret page");

  testing::ProxiedTunnel tunnel = proxy.next_tunnel();
  std::string authority = "localhost:" + std::to_string(server_.tls_port());
  EXPECT_EQ(tunnel.askHead.rfind("CONNECT " + authority + " HTTP/1.1\r\n", 0), 0u) << tunnel.askHead;
  ASSERT_FALSE(tunnel.fromClient.empty());
  EXPECT_EQ(tunnel.fromClient[0], '\x16') << "the tunnel starts with a TLS handshake record";
  for (const char* secret : {"account.php", "hunter2", "s3cr3t"})
    EXPECT_EQ(tunnel.fromClient.find(secret), std::string::npos) << secret << " crossed the proxy in clear";
  ASSERT_FALSE(server_.requests().empty());
  // The request reached the server over TLS, so the proxy passed the bytes on and did not end the
  // encryption itself.
  EXPECT_TRUE(server_.requests()[0].tls);

  // The next page goes through a new tunnel. Once it is answered the connection is
  // idle, so nothing of it is still under way when the proxy goes.
  EXPECT_EQ(fetch_game_page(ref, parse_uri_ref("/main.php"), std::nullopt, false).waitPage().pageBody,
            "page /main.php");
}

}  // namespace
}  // namespace lanternhop
