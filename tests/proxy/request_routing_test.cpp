/*
 * Routes hand-built browser requests through route_browser_request and examines what comes out:
 * the queued item, the session it was tied to, the console lines, or a direct refusal. The cookie
 * picks the session, and the path picks the chat or the page queue. The fixture gives every test
 * its own registry and queues, so counts of sessions and queued items start at zero. Its route
 * helper queues a request and takes it straight back out, while the tests of failures call
 * route_browser_request themselves and check that no session and no queue entry was left behind.
 */
#include "proxy/request_routing.h"

#include <gtest/gtest.h>

#include <set>

#include "game/browser_http.h"
#include "game/response_reader.h"
#include "support/console_capture.h"
#include "support/error_of.h"
#include "support/fake_game_server.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

using testing::ConsoleCapture;
using testing::ScopedEnv;

HttpRequest request_of(const std::string& method, const std::string& target, HttpHeaders headers = {},
                       std::string body = "") {
  return HttpRequest{method, parse_uri_ref(target), std::move(headers), std::move(body)};
}

// Routing as the server does it, against a session table of its own; the game
// server is a loopback fake that no test here needs to reach.
class RequestRoutingTest : public ::testing::Test {
 protected:
  RequestRoutingTest() { global_.secretKey = "k"; }

  // Queues the request and pops it again at once. The zero wait is enough because routing pushes
  // the item before it returns. The chat queue is tried first, and chat_ records which queue had
  // the item, so it describes the latest successful call. A request that was refused leaves both
  // queues empty and ends in the logic_error.
  QueuedRequest route(const HttpRequest& request) {
    route_browser_request(registry_, queues_, global_, request, [](const HttpResponse&) {});
    if (auto item = queues_.chatQueue.pop_for(std::chrono::milliseconds(0))) {
      chat_ = true;
      return *item;
    }
    chat_ = false;
    std::optional<QueuedRequest> item = queues_.pageQueue.pop_for(std::chrono::milliseconds(0));
    if (!item) throw std::logic_error("nothing was queued");
    return *item;
  }

  testing::FakeGameServer game_;
  // Takes its value from game_, so it has to be declared after it: members are initialised in
  // declaration order.
  ScopedEnv server_{"LANTERNHOP_SERVER", game_.url("/").c_str()};
  ScopedEnv proxy_{"LANTERNHOP_USE_PROXY_SERVER", nullptr};
  GlobalRefStuff global_;
  // A registry that starts without sessions; its database function does nothing with the actions
  // it is given.
  SessionRegistry registry_{SessionTable(), [](const std::string&, DatabaseAction) {}};
  ServerQueues queues_;
  bool chat_ = false;
};

// Seven requests fall into three groups. Members of a group must meet the same page connection,
// and different groups must have different ones.
TEST_F(RequestRoutingTest, SessionsAreKeyedByTheOnePhpsessidValue) {
  struct Case {
    std::optional<std::string> cookie;
    std::string group;  // requests of one group share a session
    const char* why;
  } cases[] = {
      {std::nullopt, "shared", "no Cookie header"},
      {"lang=en", "shared", "no PHPSESSID"},
      {"PHPSESSID=abc1; PHPSESSID=def2", "shared", "two values: none is trusted"},
      {"PHPSESSID=Abc1", "shared", "an upper-case start does not match the value pattern"},
      {"PHPSESSID=abc1", "abc1", "one value: its own session"},
      {"x=1; PHPSESSID=abc1XYZ", "abc1", "the value ends at the first character outside 0-9a-z"},
      {"PHPSESSID=def2", "def2", "another value, another session"},
  };
  ConsoleCapture console;
  std::map<std::string, ServerConnection*> connection_of_group;
  for (const Case& c : cases) {
    HttpHeaders headers;
    if (c.cookie) headers.push_back({"Cookie", *c.cookie});
    QueuedRequest item = route(request_of("GET", "/main.php", headers));
    ServerConnection* connection = item.context.otherRefs.connection.serverConnection.get();
    // emplace stores the connection for the first request of a group and leaves the map alone for
    // later ones, so known->second is the group's first connection.
    auto [known, fresh] = connection_of_group.emplace(c.group, connection);
    EXPECT_EQ(known->second, connection) << c.why;
  }
  // The loop above would also pass if every request got one and the same connection; counting the
  // distinct pointers rules that out.
  std::set<ServerConnection*> distinct;
  for (auto& [group, connection] : connection_of_group) distinct.insert(connection);
  EXPECT_EQ(distinct.size(), 3u);
  EXPECT_EQ(registry_.sessions.size(), 3u);
  // The line is printed when a session is made, not per request: three lines for seven requests.
  std::vector<std::string> expected(3, "INFO: Using fast server connections");
  EXPECT_EQ(console.lines(), expected);
}

// A request waiting in its queue holds its session: made-up cookies by the hundred
// push other sessions out, never that one, so its key keeps one session.
TEST_F(RequestRoutingTest, AQueuedRequestKeepsItsSessionThroughAFloodOfNewOnes) {
  ConsoleCapture console;
  const HttpRequest player = request_of("GET", "/main.php", {{"Cookie", "PHPSESSID=abc1"}});
  // The item has left the queue, but this copy still holds what the queue entry held, so the
  // session counts as busy until the test ends.
  QueuedRequest waiting = route(player);
  // The results are thrown away, so these sessions become idle at once and can be dropped. With
  // the player's there are 151 keys in all; if kMaxSessions grows beyond that, the size check
  // below fails and the flood must grow too.
  for (int n = 0; n < 150; ++n)
    route(request_of("GET", "/main.php", {{"Cookie", "PHPSESSID=flood" + std::to_string(n)}}));
  EXPECT_EQ(registry_.sessions.size(), kMaxSessions);
  EXPECT_EQ(route(player).context.otherRefs.connection.serverConnection,
            waiting.context.otherRefs.connection.serverConnection);
}

TEST_F(RequestRoutingTest, ChatPathsTakeTheChatRoadByExactPath) {
  struct Case {
    std::string target;
    bool chat;
    std::string uri;
    const char* why;
  } cases[] = {
      {"//newchatmessages.php?lasttime=0", true, "/newchatmessages.php?lasttime=0",
       "leading slashes collapse before the path is looked at"},
      {"/submitnewchat.php?graf=hi", true, "/submitnewchat.php?graf=hi", "chat submission"},
      {"/favicon.ico", true, "/favicon.ico", "the site icon is fetched on the chat connection"},
      {"/favicon.ico.bak", false, "/favicon.ico.bak", "a longer path is a page"},
      {"/chat.php", false, "/chat.php", "the chat frame itself is a page"},
      {"///main.php", false, "/main.php", "any run of leading slashes becomes one"},
  };
  for (const Case& c : cases) {
    QueuedRequest item = route(request_of("GET", c.target));
    EXPECT_EQ(chat_, c.chat) << c.why;
    EXPECT_EQ(uri_to_string(item.uri), c.uri) << c.why;
    const ConnectionType& connection = item.context.otherRefs.connection;
    EXPECT_EQ(connection.connectionTag, c.chat ? "c" : "s") << c.why;
    // Chat requests get the discard queue for their request log, pages the real log queue; the
    // HTTP log below is the same for both.
    EXPECT_TRUE(item.context.logRefs.requestLogQueue.same_queue(c.chat ? queues_.discardQueue : queues_.logQueue))
        << c.why;
    EXPECT_TRUE(item.context.logRefs.httpLogQueue.same_queue(queues_.logQueue)) << c.why;

    // The requests above carry no cookie, so looking up std::nullopt finds the shared session they
    // were routed to.
    ServerSessionType session = find_session(registry_, global_, std::nullopt).session;
    EXPECT_EQ(connection.serverConnection, c.chat ? session.chatConnection : session.pageConnection) << c.why;
    // Compares the identity of the cells, not the times in them: two separate cells could hold
    // equal times, yet an update through one would not show in the other.
    EXPECT_TRUE(connection.lastRequestTime.same_cell(c.chat ? session.chatLastRequestTime
                                                            : session.pageLastRequestTime))
        << c.why;
  }
}

// In the decoded case "+" stands for a space and "%2B" for a plus sign, so "a%2Bb+c" becomes "a+b
// c". Both kinds of missing body give std::nullopt rather than an empty list.
TEST_F(RequestRoutingTest, FormParametersComeFromAnyNonEmptyBody) {
  struct Case {
    HttpRequest request;
    std::optional<FormParams> params;
    const char* why;
  } cases[] = {
      {request_of("GET", "/inv_use.php?which=3"), std::nullopt, "no body: none, the query stays in the URI"},
      {request_of("POST", "/inv_use.php", {}, ""), std::nullopt, "an empty POST body: none"},
      {request_of("POST", "/inv_use.php", {}, "which=3&pwd=a%2Bb+c"), FormParams{{"which", "3"}, {"pwd", "a+b c"}},
       "a form body, decoded"},
      {request_of("GET", "/x.php", {}, "a=1"), FormParams{{"a", "1"}}, "whatever the method"},
  };
  for (const Case& c : cases) EXPECT_EQ(route(c.request).formParams, c.params) << c.why;
}

TEST_F(RequestRoutingTest, TheContextCarriesTheBrowsersCookieAndAgentAndTheGameBase) {
  QueuedRequest item = route(request_of(
      "GET", "/main.php",
      {{"User-Agent", "Firefox/121.0"}, {"Cookie", "PHPSESSID=abc1"}, {"Cookie", "PHPSESSID=def2"}}));
  const ConnectionType& connection = item.context.otherRefs.connection;
  // Two Cookie headers were sent, and the first is the one carried on.
  EXPECT_EQ(connection.cookie, "PHPSESSID=abc1");
  EXPECT_EQ(connection.userAgent, "lanternhop/3.49-dev (linux) Firefox/121.0");
  EXPECT_EQ(uri_to_string(connection.serverBaseUri), game_.url("/"));
  EXPECT_FALSE(item.context.canReadState);
  EXPECT_EQ(item.context.globalRefs.secretKey, "k");
  EXPECT_FALSE(item.context.processingRefs.processRequest);
}

TEST_F(RequestRoutingTest, ABadGameServerSettingQueuesNothingAndMakesNoSession) {
  // The fixture is already built when this replaces its setting, so the test relies on routing
  // reading the variable at the request.
  ScopedEnv server("LANTERNHOP_SERVER", "not a url");
  EXPECT_EQ(testing::error_of([&] {
              route_browser_request(registry_, queues_, global_, request_of("GET", "/main.php"),
                                    [](const HttpResponse&) {});
            }),
            "Internal error: Game server base URL is not an absolute URI: \"not a url\"");
  EXPECT_EQ(queues_.pageQueue.size(), 0u);
  EXPECT_EQ(registry_.sessions.size(), 0u);
}

// Builds a parameter string with the given number of pairs: pairs(3) is "a=0&a=1&a=2", and
// pairs(0) is empty.
std::string pairs(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += (i ? "&a=" : "a=") + std::to_string(i);
  return text;
}

TEST_F(RequestRoutingTest, ARequestWithTooManyParametersIsRefusedBeforeAnythingIsMade) {
  struct Case {
    HttpRequest request;
    // The number the refusal must report. Pieces between "&" signs are counted even when empty, so
    // 20000 separators make 20001; a query of 5000 and a form of 5001 make 10001, although neither
    // is over the bound alone.
    std::size_t count;
    const char* why;
  } cases[] = {
      {request_of("POST", "/x.php", {}, pairs(10001)), 10001, "a form body one over"},
      {request_of("GET", "/x.php?" + pairs(10001)), 10001, "a query one over"},
      {request_of("POST", "/x.php?" + pairs(5000), {}, pairs(5001)), 10001, "query and form count together"},
      {request_of("POST", "/x.php", {}, std::string(20000, '&')), 20001, "empty pieces count too"},
  };
  for (const Case& c : cases) {
    ConsoleCapture console;
    std::optional<HttpResponse> answer;
    // The refusal is handed to the responder during this call, so answer can be checked straight
    // after it.
    route_browser_request(registry_, queues_, global_, c.request, [&](const HttpResponse& r) { answer = r; });
    const std::string text = "Too many parameters in the request: " + std::to_string(c.count) + " (at most 10000)";
    ASSERT_TRUE(answer) << c.why;
    EXPECT_EQ(response_status_code(*answer), 413) << c.why;
    EXPECT_EQ(answer->body, text) << c.why;
    EXPECT_EQ(console.lines(), std::vector<std::string>{"WARNING: Refused the browser request for /x.php: " + text})
        << c.why;
    EXPECT_EQ(queues_.pageQueue.size() + queues_.chatQueue.size(), 0u) << c.why;
    EXPECT_EQ(registry_.sessions.size(), 0u) << c.why;
  }

  // The bound itself is allowed.
  QueuedRequest item = route(request_of("POST", "/x.php?" + pairs(4000), {}, pairs(6000)));
  ASSERT_TRUE(item.formParams);
  EXPECT_EQ(item.formParams->size(), 6000u);
}

TEST_F(RequestRoutingTest, SessionsAreMadeOfTheKindTheFlagNames) {
  ConsoleCapture console;
  // Set before the first request, because the session, and with it the kind of connection, is made
  // while that request is routed.
  global_.useSlowHttp.set(true);
  route(request_of("GET", "/main.php"));
  EXPECT_EQ(console.lines(), std::vector<std::string>{"INFO: Using slow server connections"});
}

}  // namespace
}  // namespace lanternhop
