// The page handler against the fake game: the data-file trigger on a manual clock,
// the pwd guard in front of the program's own paths, the paths that only look like
// them, the default road to browser-request.lua and the store before a logout.
#include "proxy/browser_request_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/troubleshooting_link.h"
#include "game/state_store.h"
#include "proxy/page_handler_fixture.h"
#include "proxy/page_processor.h"
#include "support/error_of.h"
#include "support/game_context.h"
#include "support/running_server.h"
#include "support/timing_lines.h"

namespace lanternhop {
namespace {

using namespace std::chrono_literals;
using testing::cached_lua_instances;
using testing::wire;

// Replies are compared whole, byte for byte, so the empty reason phrase after "200 " and the order
// of the two headers are part of what these tests pin.
const std::string kHtmlHead =
    "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n";
const std::string kScriptHead = "HTTP/1.1 200 \r\nContent-Type: text/plain\r\nCache-Control: no-cache\r\n\r\n";
// A refused pwd is answered with status 200 and an HTML page, so only the body tells a refusal
// from a success.
const std::string kInvalidPwd = kHtmlHead + "Invalid pwd field" + kTroubleshootingLink;

class BrowserRequestHandlerTest : public testing::PageHandlerTest {};

// Each case writes its own last-update time before the request, so no case depends on what the one
// before it left behind.
TEST_F(BrowserRequestHandlerTest, ARefreshStartsOnlyWhenMoreThan600SecondsHavePassed) {
  RefType ref = logged_in_context();
  const Time now = clock_->now();
  struct Case {
    std::chrono::seconds sinceLast;
    bool starts;
    const char* why;
  } cases[] = {
      {599s, false, "well inside the interval"},
      {600s, false, "exactly the interval is not more than it"},
      {601s, true, "past the interval"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Time last = now - c.sinceLast;
    global_.lastDataFileUpdate.set(last);
    // The page reply is the same whether or not a refresh starts; only the stored time and the
    // update queue show the difference.
    EXPECT_EQ(wire(handle("/main.php", std::nullopt, ref)), kScriptHead + "GET /main.php  []");
    // The manual clock stands still, so a start must store exactly now: with 601 s the value moves
    // from now - 601 s to now, while with 600 s it stays at now - 600 s.
    EXPECT_EQ(global_.lastDataFileUpdate.get(), c.starts ? now : last);
  }
  // The update may run after the reply is back, hence the long wait. One update for three requests
  // matches the single case that is past the interval.
  EXPECT_TRUE(updates_.pop_for(60s)) << "the update of the last request ran";
  EXPECT_FALSE(updates_.pop_for(0ms)) << "and no other";
}

TEST_F(BrowserRequestHandlerTest, TheRequestIsTimedAroundTheLoadTheHandlerAndTheScript) {
  RefType ref = logged_in_context();
  handle("/main.php?a=1", std::nullopt, ref);
  std::vector<std::string> handlerLabels;
  // A label counts only if one of the three names stands right after its leading colons, which
  // mark the nesting depth. In ":browser request: /main.php?a=1" both searches give position 1, so
  // it is kept; a label with the name further in is dropped.
  for (const std::string& label : testing::drain_timing_labels(ref))
    for (const char* mine : {"make ref for: ", "run handler for: ", "browser request: "})
      if (label.find(mine) != std::string::npos && label.find(mine) == label.find_first_not_of(':'))
        handlerLabels.push_back(label);
  // Lines are written when their sections end, so the inner one comes first.
  EXPECT_EQ(handlerLabels, (std::vector<std::string>{"make ref for: /main.php?a=1", ":browser request: /main.php?a=1",
                                                     "run handler for: /main.php?a=1"}));
}

// Clearing the Lua cache serves as the probe because it leaves two traces besides the reply: the
// count of cached instances and the scripting block. A refused request must change neither.
TEST_F(BrowserRequestHandlerTest, ThePwdGuardComparesTheFirstPwdQueryBeforeForm) {
  const std::string right = pwd();
  std::string upper = right;
  // The pwd must hold at least one lower-case letter, or upper would equal right and the case that
  // expects a refusal would fail. The cast to unsigned char is needed because toupper is undefined
  // for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string target;
    std::optional<FormParams> form;
    bool passes;
    const char* why;
  } cases[] = {
      {"/custom-clear-lua-script-cache", std::nullopt, false, "no pwd at all"},
      {"/custom-clear-lua-script-cache?pwd=0123", std::nullopt, false, "a wrong pwd"},
      {"/custom-clear-lua-script-cache?pwd=", std::nullopt, false, "an empty pwd"},
      {"/custom-clear-lua-script-cache?pwd=" + upper, std::nullopt, false, "the comparison is exact"},
      {"/custom-clear-lua-script-cache", FormParams{{"pwd", right}}, true, "the form is looked at too"},
      {"/custom-clear-lua-script-cache?pwd=" + right, FormParams{{"pwd", "bad"}}, true, "the query wins over the form"},
      {"/custom-clear-lua-script-cache?pwd=bad", FormParams{{"pwd", right}}, false, "even when only the form is right"},
      {"/custom-clear-lua-script-cache?pwd=" + right + "&pwd=bad", std::nullopt, true, "the first of two counts"},
      {"/custom-clear-lua-script-cache?pwd=bad&pwd=" + right, std::nullopt, false, "the second is never looked at"},
      {"/custom-clear-lua-script-cache?Pwd=" + right, std::nullopt, false, "the name is case-sensitive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    RefType ref = logged_in_context();
    // An ordinary page request makes the session cache one Lua instance. The assertion after it
    // matters, since a count of 0 later proves a clearing only if it was 1 before.
    handle("/main.php", std::nullopt, ref);
    ASSERT_EQ(cached_lua_instances(ref), 1u);
    // Set after the page request, which needs the script to run. A request that passes the guard
    // must lift the block again, and a refused one must leave it on.
    global_.luaScriptingBlocked.set(true);

    std::string reply = wire(handle(c.target, c.form, ref));
    EXPECT_EQ(reply, c.passes ? kHtmlHead + "Cleared Lua script cache." : kInvalidPwd);
    EXPECT_EQ(cached_lua_instances(ref), c.passes ? 0u : 1u);
    EXPECT_EQ(global_.luaScriptingBlocked.get(), !c.passes);
  }
}

TEST_F(BrowserRequestHandlerTest, OwnPathsAndTheirLookalikesReachTheRightRoad) {
  // The path is relative, so the file lands in the current working directory; the case for
  // js/app.js expects the file server to find it there.
  std::filesystem::create_directories("fileserver/js");
  std::ofstream("fileserver/js/app.js") << "var x;";
  const std::string right = pwd();
  struct Case {
    std::string target;
    std::optional<FormParams> form;
    std::string reply;
    const char* why;
  } cases[] = {
      {"/Custom-Logs", std::nullopt, kScriptHead + "GET /Custom-Logs  []", "paths compare case-sensitively"},
      {"/custom-logs/", std::nullopt, kScriptHead + "GET /custom-logs/  []", "a trailing slash makes another path"},
      {"/lanternhop-fileserver.js", std::nullopt, kScriptHead + "GET /lanternhop-fileserver.js  []",
       "a longer path is no own path"},
      {"/lanternhop-script?pwd=" + right + "&x=1", std::nullopt,
       kScriptHead + "GET /lanternhop-script ?pwd=" + right + "&x=1 [(\"pwd\",\"" + right + "\"),(\"x\",\"1\")]",
       "a guarded script page goes to the script with its whole query"},
      {"/lanternhop-script?x=1", std::nullopt, kInvalidPwd, "and never without its pwd"},
      {"/lanternhop-automation-script", FormParams{{"pwd", right}},
       kScriptHead + "POST /lanternhop-automation-script  [(\"pwd\",\"" + right + "\")]", "nor the automation scripts"},
      {"/lanternhop-automation-script?pwd=x", std::nullopt, kInvalidPwd, "which are guarded too"},
      {"/lanternhop-fileserver?filename=js/app.js&pwd=" + right, std::nullopt,
       "HTTP/1.1 200 \r\nContent-Type: text/javascript; charset=UTF-8\r\nCache-Control: max-age=3600\r\n\r\nvar x;",
       "the file server behind its guard"},
      {"/lanternhop-fileserver?filename=js/app.js", std::nullopt, kInvalidPwd, "no file without the pwd"},
      {"/login.php", std::nullopt, kScriptHead + "GET /login.php  []", "the login page itself is a page"},
      {"/main.php?a=1", FormParams{{"b", "2"}}, kScriptHead + "POST /main.php ?a=1 [(\"a\",\"1\"),(\"b\",\"2\")]",
       "a body makes a POST, with the query before the form"},
  };
  // One session serves all the cases, which works because none of them changes anything that a
  // later one looks at.
  RefType ref = logged_in_context();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(wire(handle(c.target, c.form, ref)), c.reply);
  }
  // The /login.php case must be answered by the script like any other page. A request at the game
  // would mean that the path had been taken for a login.
  EXPECT_EQ(requests_to("/login.php"), 0u) << "no login went to the game";
}

TEST_F(BrowserRequestHandlerTest, TheLogListIsGuardedAndGetsItsWhich) {
  RefType ref = logged_in_context();
  std::string page = wire(handle("/custom-logs?pwd=" + pwd(), std::nullopt, ref));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // rest of the page is left open.
  EXPECT_EQ(page.rfind(kHtmlHead + "<html><body>Click on a log to parse it.", 0), 0u) << page;
  // The links lead back to a guarded path, so without the pwd in them each click would end on the
  // refusal page.
  EXPECT_NE(page.find("view-ascension-logs&pwd=" + pwd() + "\""), std::string::npos) << "the page links with the pwd";
  // A bad log name leaves the handler as an exception instead of becoming a page, unlike the
  // script failures in the next test. The pwd is right here, so the error comes from the name
  // check behind the guard.
  EXPECT_EQ(testing::error_of([&] { handle("/custom-logs?pwd=" + pwd() + "&which=../x-1", std::nullopt, ref); }),
            "Internal error: Invalid log name: \"../x-1\"");
}

// A script has to return three values: the body, a URI and the content type. In the last case the
// level 0 given to error() keeps Lua from putting a position before "boom", so the message can be
// compared exactly.
TEST_F(BrowserRequestHandlerTest, TheScriptsValuesOrItsFailureMakeTheReply) {
  struct Case {
    const char* script;
    std::string reply;
    const char* why;
  } cases[] = {
      {"return function(request) return 'b{}', 'not a uri', 'text/css' end",
       "HTTP/1.1 200 \r\nContent-Type: text/css\r\nCache-Control: no-cache\r\n\r\nb{}",
       "exactly the script's type, then no-cache; its URI is not used"},
      {"return function(request) return 'a', 'b' end",
       kHtmlHead + "Lua browser request call error, return values = [Just \"a\",Just \"b\"]" + kTroubleshootingLink,
       "two values: the failure's message with the help link"},
      {"return function(request) error('boom', 0) end",
       kHtmlHead + "error running code (scripts/lanternhop-internal/browser-request.lua):\nboom" + kTroubleshootingLink,
       "a Lua error: the message without its traceback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    write_browser_script(c.script);
    // The context is made anew for each case, so that a Lua instance cached with the previous
    // script does not answer for the new one.
    EXPECT_EQ(wire(handle("/main.php", std::nullopt, logged_in_context())), c.reply);
  }
}

TEST_F(BrowserRequestHandlerTest, ALogoutStoresTheChangedStateFirstWhenItCanBeRead) {
  RefType ref = logged_in_context();
  RefType loaded = loadstate(ref);
  // Without readable state the handler would skip the store, and the checks below would fail for a
  // reason that has nothing to do with the logout.
  ASSERT_TRUE(can_read_state(loaded));
  // The manual clock holds back the delayed store of this change.
  set_state_value(loaded, "character", "favourite", "\"pizza\"");

  EXPECT_EQ(wire(handle("/logout.php", std::nullopt, ref)), kScriptHead + "GET /logout.php  []");
  // Exactly one post: the change is stored because of the logout, as the delayed store cannot run
  // while the clock stands still.
  EXPECT_EQ(game_.actionbar_posts(), 1u);
  EXPECT_NE(game_.actionbar().find("pizza"), std::string::npos);
}

TEST_F(BrowserRequestHandlerTest, ALogoutWithoutReadableStateStillRunsTheScript) {
  // Storing from a session that cannot read its state would fail the request.
  RefType ref = routed_context("PHPSESSID=unknown");
  // The handler has to ask whether the state can be read before it tries to store it; the normal
  // script reply shows that the request went through.
  EXPECT_EQ(wire(handle("/logout.php", std::nullopt, ref)), kScriptHead + "GET /logout.php  []");
  EXPECT_EQ(game_.actionbar_posts(), 0u);
}

TEST_F(BrowserRequestHandlerTest, WhatThePlayerTypesReachesTheGameByteForByteThroughTheShippedScript) {
  testing::install_shipped_script(work_.path(), "browser-request.lua");
  testing::install_shipped_script(work_.path(), "process-page.lua");
  // A lone E9 byte is not valid UTF-8, while C3 A9 and E2 9C 93 are. Any decoding and encoding on
  // the way, under either charset, would therefore alter some part of this page.
  const std::string page = "<p>caf\xC3\xA9 \xE2\x9C\x93, in Latin-1 caf\xE9</p>";
  game_.add_page("/say.php", page);
  for (testing::ConnectionKind kind : {testing::ConnectionKind::KeepAlive, testing::ConnectionKind::Http10}) {
    SCOPED_TRACE(kind == testing::ConnectionKind::KeepAlive ? "keep-alive" : "HTTP/1.0");
    RefType ref = routed_context(game_.session_cookie(), kind);
    // The fake game keeps the requests of both passes, so this count marks where the current pass
    // begins.
    const std::size_t earlier = game_.server().requests().size();
    // A UTF-8 value and a Latin-1 one, as a form and as a query.
    HttpResponse posted = handle("/say.php", FormParams{{"msg", "caf\xC3\xA9 \xE2\x9C\x93"}, {"l", "caf\xE9"}}, ref);
    HttpResponse got = handle("/say.php?msg=caf%C3%A9%20%E2%9C%93&l=caf%E9", std::nullopt, ref);
    EXPECT_EQ(posted.body, page) << "the game's page reaches the browser unchanged";
    EXPECT_EQ(got.body, page);

    // Method, origin-form target and body, as the game received them.
    std::vector<std::string> sent;
    std::vector<testing::RecordedRequest> requests = game_.server().requests();
    for (std::size_t i = earlier; i < requests.size(); ++i) {
      const testing::RecordedRequest& request = requests[i];
      if (request.path() != "/say.php") continue;
      // Whatever stands before the path in the recorded target is cut off, so that both kinds of
      // connection can be compared with the same expected text.
      std::string target = request.target.substr(request.target.find("/say.php"));
      sent.push_back(request.method + " " + target + " " + request.body);
    }
    // The form is encoded anew, so its space becomes "+", while the query keeps the "%20" it was
    // typed with. The GET entry ends in a space because its body is empty.
    EXPECT_EQ(sent, (std::vector<std::string>{"POST /say.php msg=caf%C3%A9+%E2%9C%93&l=caf%E9",
                                              "GET /say.php?msg=caf%C3%A9%20%E2%9C%93&l=caf%E9 "}));
  }
}

TEST_F(BrowserRequestHandlerTest, TheProductionHandlerHasEveryCollaborator) {
  // An empty one would fail only on the road that needs it: a refresh thread,
  // /custom-logs with a log, or a login.
  BrowserRequestCollaborators production = production_browser_request_collaborators();
  // A std::function without a target converts to false, so this finds a collaborator that was left
  // out without having to call it.
  EXPECT_TRUE(production.updateDataFiles && production.runParselog && production.compressLogs);
  // As run_server takes it.
  RequestHandler pageHandler = handleBrowserRequest;
  // Going through the RequestHandler type checks that the function's signature fits, and the reply
  // shows that it serves an ordinary page.
  EXPECT_EQ(wire(pageHandler(parse_uri_ref("/main.php"), std::nullopt, logged_in_context())),
            kScriptHead + "GET /main.php  []");
}

// The pwd sent is the right one but the request carries no session cookie, so the guard has
// nothing to compare it with. That raises "Not logged in", which the server turns into a
// plain-text 500 instead of the invalid pwd page.
TEST(BrowserRequestHandlerServerTest, AGuardedPathOfALoggedOutSessionIsAnError) {
  testing::FakeGame game;
  testing::RunningServer server(
      browser_request_handler(BrowserRequestCollaborators{[] {}, {}, {}}),
      [](const Uri&, const std::optional<FormParams>&, const RefType&) -> HttpResponse {
        // A request routed to the chat handler by mistake would show this text in place of the
        // expected error.
        throw std::logic_error("no chat here");
      },
      {}, game.base_url());
  EXPECT_EQ(server.get("/custom-logs?pwd=" + game.character().pwd),
            "HTTP/1.1 500 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
            "Error:\n\nNot logged in");
}

}  // namespace
}  // namespace lanternhop
