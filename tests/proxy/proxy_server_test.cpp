// The whole server over real loopback sockets: the immediate paths byte for byte,
// shutdown, the HTTP/1.0 switch, read errors, connections that send or read slowly
// or not at all, requests of other sites, page order and chat beside it, failing
// handlers, threads that cannot be started, and the threads of many sessions.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/json_reader.h"
#include "foundation/labelled_thread.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/log_value_cut.h"
#include "foundation/one_shot.h"
#include "game/page_fetch.h"
#include "game/request_building.h"
#include "proxy/responses.h"
#include "support/console_capture.h"
#include "support/fake_game_server.h"
#include "support/polling.h"
#include "support/process_threads.h"
#include "support/running_server.h"
#include "support/temp_dir.h"
#include "support/test_browser.h"

namespace lanternhop {
namespace {

using testing::read_file;
using namespace std::chrono_literals;
using testing::ConsoleCapture;
using testing::reply_body;
using testing::RunningServer;
using testing::TestBrowser;

const std::string kDenied = "<html><body><p style=\"color: darkorange\">Denied.</p></body></html>";

// Handlers that answer at once with the path they were given.
HttpResponse echo_page(const Uri& uri, const std::optional<FormParams>&, const RefType&) {
  return html_reply("page " + uri_to_string(uri));
}
HttpResponse echo_chat(const Uri& uri, const std::optional<FormParams>&, const RefType&) {
  return text_reply("chat " + uri_to_string(uri));
}

std::string html_reply_bytes(const std::string& body) {
  return "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n" + body;
}

std::string text_reply_bytes(const std::string& body) {
  return "HTTP/1.1 200 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n" + body;
}

std::string get_request(const std::string& target, const std::string& headLines = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headLines + "\r\n";
}

TEST(ProxyServerTest, LivenessTestIsAnsweredExactlyAndClosed) {
  RunningServer server(echo_page, echo_chat);
  // read_to_end marks a reply whose connection was left open.
  EXPECT_EQ(server.get("/lanternhop-test?anything=1"), text_reply_bytes("Lanternhop is alive."));
}

TEST(ProxyServerTest, ShutdownIsRefusedWithoutTheExactFirstKeyInTheQuery) {
  RunningServer server(echo_page, echo_chat);
  const std::string key = server.global().secretKey;
  struct Case {
    std::string request;
    const char* why;
  } cases[] = {
      {get_request("/lanternhop-shutdown"), "no query"},
      {get_request("/lanternhop-shutdown?secretkey=" + std::string(32, '0')), "a wrong key"},
      {"POST /lanternhop-shutdown HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(10 + key.size()) + "\r\n\r\nsecretkey=" + key,
       "the key in the body only"},
      {get_request("/lanternhop-shutdown?secretkey=wrong&secretkey=" + key), "a right second key after a wrong one"},
  };
  ConsoleCapture console;
  for (const Case& c : cases) EXPECT_EQ(TestBrowser::exchange(server.port(), c.request), html_reply_bytes(kDenied)) << c.why;
  EXPECT_EQ(reply_body(server.get("/lanternhop-test")), "Lanternhop is alive.");
  EXPECT_FALSE(console.contains("Shutting down."));
}

TEST(ProxyServerTest, AcceptedShutdownAnswersClosingThenTheServerReturns) {
  ConsoleCapture console;
  RunningServer server(echo_page, echo_chat);
  EXPECT_EQ(server.shut_down(),
            html_reply_bytes("<html><body><p style=\"color: green\">Closing.</p></body></html>"));
  ASSERT_TRUE(server.wait_until_returned());
  EXPECT_TRUE(console.contains("Shutting down."));
  // Nobody accepts any more: the listening socket went with the server.
  EXPECT_THROW(TestBrowser{server.port()}, std::system_error);
}

TEST(ProxyServerTest, TroubleshootingLinkSwitchesToHttp10AndEmptiesTheSessionTable) {
  RunningServer server(echo_page, echo_chat);
  ConsoleCapture console;
  const std::string cookie = "Cookie: PHPSESSID=abc1\r\n";
  EXPECT_EQ(reply_body(server.get("/main.php", cookie)), "page /main.php");
  EXPECT_TRUE(console.contains("INFO: Using fast server connections"));

  std::string page = reply_body(server.get("/lanternhop-troubleshooting"));
  const std::string link = "/lanternhop-use-slow-http?secretkey=" + server.global().secretKey;
  EXPECT_EQ(page,
            "Badly behaving network equipment, firewalls, or anti-virus are frequent sources of lanternhop "
            "problems.<br><a href=\"" + link +
                "\">Click here to try using slower HTTP/1.0 requests instead, which might help.</a>");

  EXPECT_EQ(server.get(link), html_reply_bytes("<html><body>Switched to slower HTTP/1.0 compatibility mode.<br><br>"
                                               "<a href=\"/\">Back to login</a>.</body></html>"));
  EXPECT_TRUE(server.global().useSlowHttp.get());
  // The same cookie finds no session any more and makes one of the new kind.
  EXPECT_FALSE(console.contains("INFO: Using slow server connections"));
  EXPECT_EQ(reply_body(server.get("/main.php", cookie)), "page /main.php");
  EXPECT_TRUE(console.contains("INFO: Using slow server connections"));
}

TEST(ProxyServerTest, ReadErrorsAreReportedAndTheServerGoesOn) {
  RunningServer server(echo_page, echo_chat);
  ConsoleCapture console;

  TestBrowser unreadable(server.port());
  unreadable.send("POST /x.php HTTP/1.1\r\nContent-Length: lots\r\n\r\n");
  EXPECT_EQ(unreadable.read_to_end(),
            text_reply_bytes("Error getting request from browser: ErrorParse \"unrecognized Content-Length value "
                             "lots\""));
  EXPECT_TRUE(console.contains("WARNING: Error receiving browser request: ErrorParse \"unrecognized Content-Length "
                               "value lots\""));

  TestBrowser closing(server.port());
  closing.finish_request();
  closing.read_to_end();
  EXPECT_TRUE(console.wait_for_line("INFO: Web browser closed connection before completing page request.", 60s));

  EXPECT_EQ(reply_body(server.get("/lanternhop-test")), "Lanternhop is alive.");
}

// A page handler that plays the request on the game: a GET, or a POST of the form.
RequestHandler played_on_game() {
  return [](const Uri& uri, const std::optional<FormParams>& formParams, const RefType& context) {
    const ConnectionType& connection = refConnection(context);
    auto [target, request] = build_request(false, "test", std::nullopt,
                                           resolve_uri(uri, connection.serverBaseUri), formParams, false);
    ServerRequest item;
    item.requestUri = target;
    item.request = std::move(request);
    connection.serverConnection->requests.push(item);
    if (!item.replySlot.wait_for(60s)) throw std::runtime_error("the game did not answer");
    return html_reply("played");
  };
}

// The player's action that the browser did not finish asking for is not played,
// neither in part nor as another request: a head without its Content-Length would
// reach the game as a GET of the same URL.
TEST(ProxyServerTest, ARequestWhoseHeadOrBodyIsCutShortIsRefusedAndNeverReachesTheGame) {
  testing::FakeGameServer game;
  RunningServer server(played_on_game(), echo_chat, {}, game.url("/"));
  const std::string head400 =
      "HTTP/1.1 400 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
      "Error getting request from browser: ErrorIncomplete ";
  const std::string requestLine = "POST /inv_use.php?which=3&whichitem=25 HTTP/1.1\r\n";
  const std::string headLines = requestLine + "Cookie: PHPSESSID=abc1\r\n";
  const std::string headCut = "\"request head ended before its blank line\"";
  struct Case {
    std::string sent;
    std::string error;
    const char* why;
  } cases[] = {
      {headLines, headCut, "head ended after a header line"},
      {headLines + "Content-Le", headCut, "head ended inside a header name"},
      {requestLine + "Cookie: PHPSESSID=ab", headCut, "head ended inside the Cookie value"},
      {headLines + "Content-Length: 1000\r\n\r\nwhich=3&wh", "\"request body ended after 10 of its 1000 bytes\"",
       "whole head, body ended before its length"},
      {headLines + "Transfer-Encoding: chunked\r\n\r\n7\r\nwhich=3\r\n",
       "\"chunked request body ended before its last chunk\"", "whole head, body ended before its last chunk"},
  };
  ConsoleCapture console;
  for (const Case& c : cases) {
    TestBrowser browser(server.port());
    browser.send(c.sent);
    browser.finish_request();
    EXPECT_EQ(browser.read_to_end(), head400 + c.error) << c.why;
    EXPECT_TRUE(console.contains("WARNING: Error receiving browser request: ErrorIncomplete " + c.error)) << c.why;
    EXPECT_EQ(game.requests_to("/inv_use.php"), 0u) << c.why;
  }
  EXPECT_EQ(game.connection_count(), 0u);

  // The same action sent whole is played.
  EXPECT_EQ(reply_body(TestBrowser::exchange(server.port(), headLines + "Content-Length: 7\r\n\r\nwhich=3")),
            "played");
  ASSERT_EQ(game.requests().size(), 1u);
  EXPECT_EQ(game.requests()[0].body, "which=3");
}

TEST(ProxyServerTest, ARoutingErrorClosesThatConnectionWithoutAReplyAndTheServerGoesOn) {
  RunningServer server(echo_page, echo_chat);
  testing::ScopedEnv badServer("LANTERNHOP_SERVER", "not a url");
  ConsoleCapture console;
  EXPECT_EQ(server.get("/main.php"), "");
  EXPECT_TRUE(console.wait_for_line(
      "WARNING: lhn:browserconn exception: Internal error: Game server base URL is not an absolute URI: \"not a "
      "url\"",
      60s));
  EXPECT_EQ(reply_body(server.get("/lanternhop-test")), "Lanternhop is alive.");
}

TEST(ProxyServerTest, IdleAndTrickledConnectionsHoldUpNoOtherRequest) {
  RunningServer server(echo_page, echo_chat);
  TestBrowser idle(server.port());
  TestBrowser trickle(server.port());
  trickle.send("GET /trick");

  EXPECT_EQ(reply_body(server.get("/lanternhop-test")), "Lanternhop is alive.");
  EXPECT_EQ(reply_body(server.get("/main.php")), "page /main.php");
  EXPECT_FALSE(idle.has_reply());
  EXPECT_FALSE(trickle.has_reply());

  trickle.send("le.php HTTP/1.1\r\n");
  trickle.send("Host: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(reply_body(trickle.read_to_end()), "page /trickle.php");
  idle.send(get_request("/late.php"));
  EXPECT_EQ(reply_body(idle.read_to_end()), "page /late.php");
}

// Pages are handled one at a time in queue order; chat needs no page to finish.
TEST(ProxyServerTest, PagesAreAnsweredInQueueOrderWhileChatOvertakesThem) {
  struct Shared {
    std::mutex lock;
    std::vector<std::string> handled;
    OneShot<bool> slowEntered;
    OneShot<bool> releaseSlow;
  };
  auto shared = std::make_shared<Shared>();
  RequestHandler page = [shared](const Uri& uri, const std::optional<FormParams>&, const RefType&) {
    auto note = [&](const std::string& event) {
      std::lock_guard lock(shared->lock);
      shared->handled.push_back(event + " " + uri.path);
    };
    note("start");
    if (uri.path == "/slow.php") {
      shared->slowEntered.fill(true);
      if (!shared->releaseSlow.wait_for(60s)) throw std::runtime_error("never released");
    }
    note("end");
    return html_reply("page " + uri.path);
  };
  RunningServer server(page, echo_chat);

  TestBrowser slow(server.port());
  slow.send(get_request("/slow.php"));
  ASSERT_TRUE(shared->slowEntered.wait_for(60s));
  TestBrowser second(server.port());
  second.send(get_request("/second.php"));

  EXPECT_EQ(reply_body(server.get("/newchatmessages.php?lasttime=0")), "chat /newchatmessages.php?lasttime=0");
  EXPECT_FALSE(slow.has_reply());
  EXPECT_FALSE(second.has_reply());

  shared->releaseSlow.fill(true);
  EXPECT_EQ(reply_body(slow.read_to_end()), "page /slow.php");
  EXPECT_EQ(reply_body(second.read_to_end()), "page /second.php");
  std::lock_guard lock(shared->lock);
  EXPECT_EQ(shared->handled,
            (std::vector<std::string>{"start /slow.php", "end /slow.php", "start /second.php", "end /second.php"}));
}

TEST(ProxyServerTest, AFailingHandlerGivesStatus500AndTheNextRequestIsServed) {
  RequestHandler page = [](const Uri& uri, const std::optional<FormParams>&, const RefType&) -> HttpResponse {
    if (uri.path == "/bad.php") throw LanternhopException::Internal("page boom");
    return html_reply("page " + uri.path);
  };
  RequestHandler chat = [](const Uri& uri, const std::optional<FormParams>&, const RefType&) -> HttpResponse {
    if (uri.query == "?bad") throw LanternhopException::Network("chat boom");
    return text_reply("chat");
  };
  RunningServer server(page, chat);
  ConsoleCapture console;
  const std::string head500 =
      "HTTP/1.1 500 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n";

  EXPECT_EQ(server.get("/bad.php"), head500 + "Error:\n\nInternal error: page boom");
  EXPECT_EQ(reply_body(server.get("/good.php")), "page /good.php");
  EXPECT_TRUE(console.contains("log:creating response for: /bad.php exception: Internal error: page boom"));
  EXPECT_TRUE(console.contains("DEBUG: sequence response for: /bad.php exception: Internal error: page boom"));

  EXPECT_EQ(server.get("/submitnewchat.php?bad"), head500 + "Error:\n\nNetwork error: chat boom");
  EXPECT_EQ(reply_body(server.get("/submitnewchat.php?good")), "chat");
  EXPECT_TRUE(console.contains("DEBUG: chat response for: /submitnewchat.php?bad exception: Network error: chat boom"));
}

TEST(ProxyServerTest, StartUpRunsTheDataFileUpdateAndPageRequestsAreLogged) {
  OneShot<bool> updated;
  RunningServer server(echo_page, echo_chat, [updated] { updated.fill(true); });
  EXPECT_TRUE(updated.wait_for(60s));
  EXPECT_TRUE(std::filesystem::exists(server.directory() / "logs/chat/chat-log.sqlite3"));

  server.get("/inv_use.php?which=3");
  TestBrowser post(server.port());
  post.send("POST /inv_use.php HTTP/1.1\r\nContent-Length: 7\r\n\r\nwhich=3");
  post.read_to_end();
  // The log-queue thread writes the lines after the replies; give it time.
  const std::filesystem::path log = server.directory() / "logs/info/files-downloaded.txt";
  const std::string expected =
      "\"proxy:/inv_use.php?which=3\"  Nothing\n\"proxy:/inv_use.php\"  Just [(\"which\",\"3\")]\n";
  for (int i = 0; i < 600 && read_file(log) != expected; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(read_file(log), expected);
}

// Any web page can make the browser send a huge URL (an image's address, say):
// every log line keeps a few KiB of it and gives its length.
TEST(ProxyServerTest, AHugeUrlIsCutInEveryLogLineWithItsLength) {
  RunningServer server(echo_page, echo_chat);
  const std::string uri = "/inv_use.php?which=" + std::string(500000, 'w');
  server.get(uri);
  auto cut = [](const std::string& full) {
    return full.substr(0, kLogValueLimit) + "...[cut: " + std::to_string(full.size()) + " bytes]";
  };
  const std::filesystem::path info = server.directory() / "logs/info";
  const std::string downloaded = "\"" + cut("proxy:" + uri) + "\"  Nothing\n";
  EXPECT_TRUE(testing::eventually([&] { return read_file(info / "files-downloaded.txt") == downloaded; }));
  std::string timing;
  EXPECT_TRUE(testing::eventually([&] {
    timing = read_file(info / "timing-log.txt");
    return timing.find("] creating response for: " + cut(uri) + " (") != std::string::npos;
  }));
  EXPECT_NE(timing.find("request: " + cut(uri) + "\n"), std::string::npos);
  EXPECT_LT(timing.size(), 3 * (kLogValueLimit + 200)) << "two lines of it";
}

// The log archive folds a page-load database in through the context of a routed
// request: through the writer when the server has the database open.
TEST(ProxyServerTest, RoutedContextsReachTheWritersOfOpenPageLoadDatabases) {
  RequestHandler page = [](const Uri&, const std::optional<FormParams>&, const RefType& context) {
    const SessionDataType& session = refSessionData(context);
    session.lastApiStatus.set(*read_json_value(R"({"status":{"name":"Tester","ascensions":"2"}})").value);
    OneShot<bool> written;
    refWritePageLoad(context, [written](Database&) { written.fill(true); });
    if (!written.wait_for(60s)) throw std::runtime_error("the writer never ran");
    const bool throughWriter = context.globalRefs.foldInPageLoadDatabase("Tester-3.ascension-log.sqlite3");
    return html_reply(throughWriter ? "through the writer" : "directly");
  };
  RunningServer server(page, echo_chat);
  EXPECT_EQ(reply_body(server.get("/main.php")), "through the writer");
}

// A browser that reads a big reply slowly but steadily never lets a single wait run
// out. It holds only its own connection: the page worker has handed the reply over
// and the next browser's page is made and written at once.
TEST(ProxyServerTest, ABrowserReadingABigReplySlowlyHoldsUpNoOtherBrowser) {
  RequestHandler page = [](const Uri& uri, const std::optional<FormParams>&, const RefType&) {
    return html_reply(uri.path == "/big.php" ? std::string(40u << 20, 'x') : "page " + uri.path);
  };
  RunningServer server(page, echo_chat);
  TestBrowser slow(server.port());
  slow.send(get_request("/big.php"));
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> taken{0};
  std::thread trickle([&] {
    while (!stop) {
      taken += slow.read_some(256 * 1024, 100ms);
      std::this_thread::sleep_for(500ms);
    }
  });
  // The big reply is on its way before the second browser asks.
  while (taken == 0 && !stop) std::this_thread::sleep_for(10ms);

  EXPECT_EQ(reply_body(server.get("/second.php")), "page /second.php");
  stop = true;
  trickle.join();
  EXPECT_LT(taken.load(), 40u << 20);
}

// A page of another site in the player's browser reaches the program with that
// site's Host (a rebound name) or Origin (a form, a script). It learns nothing and
// changes nothing: no key, no session, no switch, no shutdown.
TEST(ProxyServerTest, RequestsOfOtherSitesGetOnlyAShortRefusal) {
  auto handled = std::make_shared<std::atomic<int>>(0);
  RequestHandler page = [handled](const Uri& uri, const std::optional<FormParams>&, const RefType&) {
    ++*handled;
    return html_reply("page " + uri.path);
  };
  RunningServer server(page, echo_chat);
  const std::string key = server.global().secretKey;
  const std::string port = std::to_string(server.port());
  const std::string refused =
      "HTTP/1.1 403 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
      "<html><body><p style=\"color: darkorange\">Forbidden: not addressed to lanternhop.</p></body></html>";
  struct Case {
    std::string request;
    const char* why;
  } foreign[] = {
      {"GET /lanternhop-troubleshooting HTTP/1.1\r\nHost: evil.example:" + port + "\r\n\r\n", "the key's page"},
      {"GET /lanternhop-use-slow-http?secretkey=" + key + " HTTP/1.1\r\nHost: evil.example\r\n\r\n", "the switch"},
      {"GET /lanternhop-shutdown?secretkey=" + key + " HTTP/1.1\r\nHost: evil.example\r\n\r\n", "the shutdown"},
      {"GET /main.php HTTP/1.1\r\nHost: evil.example\r\nCookie: PHPSESSID=abc1\r\n\r\n", "a game page"},
      {"POST /login.php HTTP/1.1\r\nHost: 127.0.0.1:" + port +
           "\r\nOrigin: https://evil.example\r\nContent-Length: 9\r\n\r\nloginname", "a login forgery"},
      {"POST /inv_use.php HTTP/1.1\r\nHost: localhost:" + port +
           "\r\nOrigin: null\r\nContent-Length: 7\r\n\r\nwhich=3", "a sandboxed frame's post"},
      {"GET /inv_use.php?which=3 HTTP/1.1\r\nHost: localhost:" + port +
           "\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n\r\n", "an image tag of another site"},
  };
  ConsoleCapture console;
  for (const Case& c : foreign) EXPECT_EQ(TestBrowser::exchange(server.port(), c.request), refused) << c.why;
  EXPECT_EQ(*handled, 0);
  EXPECT_FALSE(server.global().useSlowHttp.get());
  EXPECT_FALSE(console.contains("INFO: Using fast server connections")) << "no session was made";
  EXPECT_TRUE(console.contains("WARNING: Refused a browser request for another site (Host: evil.example)"));
  EXPECT_TRUE(console.contains(
      "WARNING: Refused a browser request for another site (Sec-Fetch-Site: cross-site, Sec-Fetch-Mode: no-cors)"));

  struct Served {
    std::string head;
    const char* why;
  } own[] = {
      {"Host: localhost:" + port + "\r\nOrigin: http://localhost:" + port + "\r\n", "a form of this program"},
      {"Host: 127.0.0.1:" + port + "\r\n", "a typed address"},
      {"", "no Host at all"},
      {"Host: localhost:" + port + "\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n",
       "a link of another site the player followed"},
  };
  for (const Served& c : own)
    EXPECT_EQ(reply_body(TestBrowser::exchange(server.port(), "GET /main.php HTTP/1.1\r\n" + c.head + "\r\n")),
              "page /main.php")
        << c.why;
  EXPECT_EQ(*handled, 4);
}

// A page and a chat request that wait in their handlers until released, each
// telling when it has begun.
struct HeldHandlers {
  struct Shared {
    std::mutex lock;
    std::vector<std::string> handled;
    OneShot<bool> pageEntered;
    OneShot<bool> chatEntered;
    OneShot<bool> release;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  RequestHandler page() const {
    return [shared = shared](const Uri& uri, const std::optional<FormParams>&, const RefType&) {
      {
        std::lock_guard lock(shared->lock);
        shared->handled.push_back(uri.path);
      }
      if (uri.path == "/slow.php") {
        shared->pageEntered.fill(true);
        if (!shared->release.wait_for(60s)) throw std::runtime_error("never released");
      }
      return html_reply("page " + uri.path);
    };
  }
  RequestHandler chat() const {
    return [shared = shared](const Uri& uri, const std::optional<FormParams>&, const RefType&) {
      shared->chatEntered.fill(true);
      if (!shared->release.wait_for(60s)) throw std::runtime_error("never released");
      return text_reply("chat " + uri.path);
    };
  }
  std::vector<std::string> handled() const {
    std::lock_guard lock(shared->lock);
    return shared->handled;
  }
};

// Requests whose senders never take a reply cannot hold every descriptor: past
// the bound a request is turned away at once, and the program's own paths and
// later requests are still answered.
TEST(ProxyServerTest, PastTheBoundOfWaitingRequestsOneIsTurnedAwayAtOnce) {
  HeldHandlers held;
  RunningServer server(held.page(), held.chat(), {}, std::nullopt, [](ServerCollaborators& collaborators) {
    collaborators.limits.maxConnectionsWaiting = 2;
  });
  TestBrowser page(server.port());
  page.send(get_request("/slow.php"));
  ASSERT_TRUE(held.shared->pageEntered.wait_for(60s));
  TestBrowser chat(server.port());
  chat.send(get_request("/newchatmessages.php"));
  ASSERT_TRUE(held.shared->chatEntered.wait_for(60s));

  ConsoleCapture console;
  EXPECT_EQ(server.get("/third.php?pwd=secret"),
            "HTTP/1.1 503 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
            "<html><body><p style=\"color: darkorange\">Too many requests are waiting for lanternhop; try again in "
            "a moment.</p></body></html>");
  EXPECT_TRUE(console.contains(
      "WARNING: Refused the browser request for /third.php: 2 requests are waiting for their replies already"));
  // A path longer than a whole line keeps a few KiB, and the line its reason.
  const std::string longPath = "/" + std::string(20000, 'p') + ".php";
  server.get(longPath);
  EXPECT_TRUE(console.contains("WARNING: Refused the browser request for " + longPath.substr(0, kLogValueLimit) +
                               "...[cut: " + std::to_string(longPath.size()) +
                               " bytes]: 2 requests are waiting for their replies already"));
  EXPECT_EQ(reply_body(server.get("/lanternhop-test")), "Lanternhop is alive.") << "answered without waiting";

  held.shared->release.fill(true);
  EXPECT_EQ(reply_body(page.read_to_end()), "page /slow.php");
  EXPECT_EQ(reply_body(chat.read_to_end()), "chat /newchatmessages.php");
  // A connection's place ends just after its close, which its browser may see first.
  EXPECT_TRUE(testing::eventually([&] { return reply_body(server.get("/fourth.php")) == "page /fourth.php"; }));
  EXPECT_EQ(held.handled(), (std::vector<std::string>{"/slow.php", "/fourth.php"}));
}

// A page whose browser has gone before its turn costs no game request; an action
// the browser sent whole is the player's and is done all the same.
TEST(ProxyServerTest, AFetchWhoseBrowserHasLeftIsDroppedOnItsTurnWhileAnActionIsServed) {
  HeldHandlers held;
  RunningServer server(held.page(), held.chat());
  TestBrowser slow(server.port());
  slow.send(get_request("/slow.php"));
  ASSERT_TRUE(held.shared->pageEntered.wait_for(60s));
  ConsoleCapture console;
  for (const std::string& request :
       std::vector<std::string>{get_request("/gone.php"), get_request("/gone-too.php", "Cookie: PHPSESSID=abc1\r\n"),
        "POST /action.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 7\r\n\r\nwhich=3"}) {
    TestBrowser gone(server.port());
    gone.send(request);
  }

  held.shared->release.fill(true);
  EXPECT_EQ(reply_body(slow.read_to_end()), "page /slow.php");
  EXPECT_TRUE(console.wait_for_line("INFO: Web browser closed connection before its page was served: /gone.php", 60s));
  EXPECT_TRUE(
      console.wait_for_line("INFO: Web browser closed connection before its page was served: /gone-too.php", 60s));
  EXPECT_TRUE(testing::eventually([&] { return held.handled().size() == 2; }));
  EXPECT_EQ(held.handled(), (std::vector<std::string>{"/slow.php", "/action.php"}));
}

// Fails the first start of each named thread as a process out of threads would,
// then starts threads as usual.
ThreadStarter failing_once(std::set<std::string> labels) {
  struct Pending {
    std::mutex lock;
    std::set<std::string> labels;
  };
  auto pending = std::make_shared<Pending>();
  pending->labels = std::move(labels);
  return [pending](const std::string& label, std::function<void()> action) {
    {
      std::lock_guard guard(pending->lock);
      if (pending->labels.erase(label) > 0)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    fork_labelled(label, std::move(action));
  };
}

TEST(ProxyServerTest, AThreadThatCannotStartCostsOneRequestAndNeverTheServer) {
  RunningServer server(echo_page, echo_chat, {}, std::nullopt, [](ServerCollaborators& collaborators) {
    collaborators.startThread = failing_once({"lhn:browserconn", "lhn:mvchattry"});
  });
  ConsoleCapture console;
  EXPECT_EQ(server.get("/lanternhop-test"), "") << "closed at once: there is no thread to read it";
  EXPECT_TRUE(console.contains(
      "WARNING: Not accepting browser connections for a moment: cannot start the thread lhn:browserconn: Resource "
      "temporarily unavailable"));
  EXPECT_EQ(reply_body(server.get("/lanternhop-test")), "Lanternhop is alive.");

  const std::string error = "Internal error: cannot start a thread for the request: Resource temporarily unavailable";
  EXPECT_EQ(server.get("/newchatmessages.php"),
            "HTTP/1.1 500 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\nError:\n\n" +
                error);
  EXPECT_TRUE(console.contains("DEBUG: chat response for: /newchatmessages.php exception: " + error));
  EXPECT_EQ(reply_body(server.get("/newchatmessages.php")), "chat /newchatmessages.php") << "the dispatcher lives";
}

// Every session that talks to the game has threads for it; made-up session cookies
// by the hundred leave neither those threads nor more sessions than the bound.
TEST(ProxyServerTest, ManySessionsLeaveNoThreadsOnceIdleAndNoMoreSessionsThanTheBound) {
  testing::FakeGameServer game(testing::FakeGameServer::Options{.keep_alive = true});
  RequestHandler usesGame = [](const Uri& uri, const std::optional<FormParams>&, const RefType& context) {
    const ConnectionType& connection = refConnection(context);
    ServerRequest item;
    item.requestUri = resolve_uri(uri, connection.serverBaseUri);
    item.request = HttpRequest{"GET", item.requestUri, {}, ""};
    connection.serverConnection->requests.push(item);
    if (!item.replySlot.wait_for(60s)) throw std::runtime_error("the game did not answer");
    return html_reply("played");
  };
  RunningServer server(usesGame, echo_chat, {}, game.url("/"), [](ServerCollaborators& collaborators) {
    collaborators.limits.maxSessions = 100;
    collaborators.limits.workerIdleLimit = 0ms;
  });
  const std::size_t threadsBefore = testing::working_thread_count();
  ConsoleCapture console;
  auto cookie = [](int n) { return "Cookie: PHPSESSID=s" + std::to_string(n) + "\r\n"; };
  for (int n = 0; n < 300; ++n) ASSERT_EQ(reply_body(server.get("/main.php", cookie(n))), "played") << n;

  EXPECT_TRUE(testing::eventually([&] { return testing::working_thread_count() <= threadsBefore; }))
      << testing::working_thread_count() << " threads, " << threadsBefore << " before";
  auto sessions_made = [&] {
    std::vector<std::string> lines = console.lines();
    return std::count(lines.begin(), lines.end(), "INFO: Using fast server connections");
  };
  EXPECT_EQ(sessions_made(), 300);
  server.get("/main.php", cookie(299));
  EXPECT_EQ(sessions_made(), 300) << "among the last hundred: kept";
  server.get("/main.php", cookie(0));
  EXPECT_EQ(sessions_made(), 301) << "long unused: dropped, so made again";
}

// While the game refuses connections, a keep-alive connection whose reader is
// reconnecting holds its lock for as long as that takes. A page served on its
// browser's own thread must not wait on that lock: it ends in the error page of the
// reply wait, and another session's page, queued behind it, gets its own.
TEST(ProxyServerTest, AGameOutageEndsInErrorPagesInsteadOfAFreeze) {
  testing::FakeGameServer game(testing::FakeGameServer::Options{.keep_alive = true});
  const std::size_t firstAnswer = game.new_gate();
  game.set_handler([firstAnswer](const testing::RecordedRequest&) {
    return testing::FakeReply::bytes("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nfirst")
        .after_gate(firstAnswer);
  });
  OneShot<bool> againServed;
  RequestHandler fetches = [againServed](const Uri& uri, const std::optional<FormParams>&, const RefType& context) {
    FetchLimits limits;
    if (uri.path == "/again.php" || uri.path == "/other.php") limits.replyWait = 200ms;
    if (uri.path == "/again.php") againServed.fill(true);
    return html_reply(fetch_game_page(context, uri, std::nullopt, false, limits).waitPage().pageBody);
  };
  RunningServer server(fetches, echo_chat, {}, game.url("/"));
  ConsoleCapture console;
  const std::string sessionA = "Cookie: PHPSESSID=aaa1\r\n";

  TestBrowser first(server.port());
  first.send(get_request("/first.php", sessionA));
  ASSERT_TRUE(game.wait_for_requests(1));
  game.refuse_connections();
  game.open_gate(firstAnswer);
  EXPECT_EQ(reply_body(first.read_to_end()), "first");
  // The answer said "close": its reader now reconnects, and keeps trying.
  ASSERT_TRUE(console.wait_for_line("INFO: Trying again...", 60s));

  TestBrowser again(server.port());
  again.send(get_request("/again.php", sessionA));
  ASSERT_TRUE(againServed.wait_for(60s));
  TestBrowser other(server.port());
  other.send(get_request("/other.php", "Cookie: PHPSESSID=bbb2\r\n"));

  auto no_answer = [](const std::string& path) {
    return "HTTP/1.1 500 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\nError:\n\n"
           "Network error: no answer from the game server for " + path + " (reply) within 200 ms";
  };
  EXPECT_EQ(again.read_to_end(), no_answer("/again.php"));
  EXPECT_EQ(other.read_to_end(), no_answer("/other.php"));

  // Once the game is back, both sessions are served again, and what their pages
  // gave up on never goes out.
  game.accept_connections();
  EXPECT_EQ(reply_body(server.get("/later.php", sessionA)), "first");
  EXPECT_EQ(reply_body(server.get("/later.php", "Cookie: PHPSESSID=bbb2\r\n")), "first");
  std::vector<std::string> sent;
  for (const testing::RecordedRequest& request : game.requests()) sent.push_back(request.path());
  EXPECT_EQ(sent, (std::vector<std::string>{"/first.php", "/later.php", "/later.php"}));
}

}  // namespace
}  // namespace lanternhop
