/*
 * Runs the slow connection against loopback servers and checks that it serves its queue one
 * request at a time, with a new TCP connection for each. A test queues items through enqueue,
 * which returns the reply slot, and reads the result through outcome, which turns a reply or an
 * error into one comparable string. The fake server uses pushed replies in order, so a reply has
 * to be pushed before its request is queued. Most tests clear the proxy variable first, because a
 * value from the environment would send the requests elsewhere.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

#include "foundation/lanternhop_exception.h"
#include "game/request_building.h"
#include "game/slow_connection.h"
#include "game/socket.h"
#include "support/fake_game_server.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

using namespace std::chrono_literals;
using testing::FakeGameServer;
using testing::FakeReply;
using testing::ScopedEnv;

// Queues a GET of `url` and hands back its reply slot.
OneShot<ServerReply> enqueue(ServerConnection& connection, const std::string& url) {
  auto [uri, request] = build_request(true, "UA", std::nullopt, *parse_absolute_uri(url), std::nullopt, true);
  ServerRequest item;
  item.requestUri = uri;
  item.request = request;
  connection.requests.push(item);
  // The worker fills the slot of the queued item while the caller waits on this one, so copies of
  // a OneShot have to share one state.
  return item.replySlot;
}

// The reply, or the text of the slot's error; a safety net instead of a wait for ever.
std::string outcome(const OneShot<ServerReply>& slot) {
  try {
    // A slot that was failed rethrows its error here, so both endings become text. An empty result
    // after 20 s turns into a marker that no expected string equals.
    auto reply = slot.wait_for(20s);
    return reply ? "reply: " + reply->replyBody : "<slot never filled>";
  } catch (const std::exception& error) {
    return "error: " + error_text(error);
  }
}

TEST(SlowConnectionTest, ItemsServedInOrderEachOnItsOwnConnection) {
  ScopedEnv no_proxy("LANTERNHOP_USE_PROXY_SERVER", nullptr);
  FakeGameServer server;
  std::vector<OneShot<ServerReply>> slots;
  std::mutex slots_mutex;
  std::atomic<bool> overlapped{false};
  server.set_handler([&](const testing::RecordedRequest& request) {
    std::lock_guard lock(slots_mutex);
    // Request n may arrive only when slots 0 to n-1 are filled. This has to be checked on arrival:
    // at the end of the test all slots are filled, whatever the order was.
    for (std::size_t i = 0; i < request.order; ++i)
      if (!slots[i].is_filled()) overlapped = true;
    return FakeReply::ok("answer " + request.target.substr(request.target.rfind('/') + 1));
  });
  auto connection = make_slow_connection("unused");
  {
    // The first request can reach the handler before the third is queued, so the lock keeps the
    // handler from reading the vector while it grows.
    std::lock_guard lock(slots_mutex);
    for (const char* page : {"a", "b", "c"}) slots.push_back(enqueue(*connection, server.url("/") + page));
  }
  EXPECT_EQ(outcome(slots[0]), "reply: answer a");
  EXPECT_EQ(outcome(slots[1]), "reply: answer b");
  EXPECT_EQ(outcome(slots[2]), "reply: answer c");
  EXPECT_FALSE(overlapped.load()) << "a request went out before the previous slot was filled";
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Connection numbers 0, 1 and 2 match the request numbers, so no connection was used twice.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(requests[i].connection, i);
  // Even without a proxy the request line carries the whole URL, not just the path. The exact
  // comparison also fixes the order of the headers.
  EXPECT_EQ(requests[0].raw, "GET " + server.url("/a") +
                                 " HTTP/1.0\r\nConnection: close\r\nUser-Agent: UA\r\nHost: " + server.host_port() +
                                 "\r\n\r\n");
}

TEST(SlowConnectionTest, SilentServerFillsSlotWithTimeoutAndNextItemIsServed) {
  ScopedEnv no_proxy("LANTERNHOP_USE_PROXY_SERVER", nullptr);
  FakeGameServer server;
  server.push_reply(FakeReply::silence());
  server.push_reply(FakeReply::ok("second"));
  // Long enough for the second reply under a loaded sanitizer run.
  auto connection = make_slow_connection("unused", ExchangeLimits{.readTimeout = 1500ms});
  auto first = enqueue(*connection, server.url("/silent"));
  auto second = enqueue(*connection, server.url("/next"));
  EXPECT_EQ(outcome(first),
            "error: Network error: slowHTTP error: [ErrorMisc \"read from server timed out after 1500 ms\"]");
  EXPECT_EQ(outcome(second), "reply: second");
}

// One byte every 20 ms never trips the read timeout; only the exchange's deadline
// ends it, and the next item is served as usual.
TEST(SlowConnectionTest, ATricklingAnswerEndsAtTheExchangeDeadline) {
  ScopedEnv no_proxy("LANTERNHOP_USE_PROXY_SERVER", nullptr);
  FakeGameServer server;
  // At 20 ms a byte the body alone would take 2000 s, far beyond the 1 s limit set below, so the
  // answer cannot end by itself first.
  server.push_reply(FakeReply::trickle("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'x'),
                                       20ms));
  server.push_reply(FakeReply::ok("next"));
  auto connection = make_slow_connection("unused", ExchangeLimits{.exchangeLimit = 1s});
  // The query carries a password, and the expected error names only /trickle.php: the query must
  // stay out of the message.
  auto trickled = enqueue(*connection, server.url("/trickle.php?pwd=secret"));
  auto next = enqueue(*connection, server.url("/next"));
  EXPECT_EQ(outcome(trickled),
            "error: Network error: no complete answer from the game server to GET /trickle.php within 1 s");
  EXPECT_EQ(outcome(next), "reply: next");
}

TEST(SlowConnectionTest, EveryFailureEndsInTheSlot) {
  ScopedEnv no_proxy("LANTERNHOP_USE_PROXY_SERVER", nullptr);
  FakeGameServer server;
  // A bound port that does not listen refuses connections.
  Socket refusing(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(refusing.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The port was left at 0, so bind picked a free one. It is read back here in network byte order,
  // hence the ntohs in the URL.
  ASSERT_EQ(::getsockname(refusing.fd(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::string refused_url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";

  // The two oversize rows keep the connection open, so the refusal must come from the size and not
  // from the end of the stream. A length of 2147483648 passes the 64 MiB limit although two body
  // bytes are sent, and 300 KiB of header passes the 256 KiB line limit.
  struct Case {
    std::string url;
    std::optional<FakeReply> reply;
    std::string outcome;
    const char* why;
  } cases[] = {
      {server.url("/x"), FakeReply::close_without_answer(), "error: Network error: slowHTTP error: [ErrorClosed]",
       "server closed before answering"},
      {server.url("/x"), FakeReply::bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n"),
       "error: Network error: slowHTTP error: [ErrorParse \"switchResponse Unknown Transfer-Encoding\"]",
       "unreadable answer"},
      {server.url("/x"),
       FakeReply::bytes("HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\nxx").then_keep_open(true),
       "error: Network error: slowHTTP error: [ErrorMisc \"the server's answer body is longer than 64 MiB\"]",
       "a body no game page comes near, refused before it is read"},
      {server.url("/x"),
       FakeReply::bytes("HTTP/1.1 200 OK\r\nX-Long: " + std::string(300 * 1024, 'a')).then_keep_open(true),
       "error: Network error: slowHTTP error: [ErrorMisc \"a line from the server is longer than 256 KiB\"]",
       "a header line that never ends"},
      {"http://bad..host/x", std::nullopt,
       "error: Network error: openTCPConnection: host lookup failure for \"bad..host\"", "host lookup fails"},
      {refused_url, std::nullopt, "error: connect: Connection refused", "connection refused"},
  };
  auto connection = make_slow_connection("unused");
  for (auto& c : cases) {
    // Rows that never reach the fake server have no reply. One pushed for them would stay queued
    // and be given to the /after request instead.
    if (c.reply) server.push_reply(*c.reply);
    EXPECT_EQ(outcome(enqueue(*connection, c.url)), c.outcome) << c.why;
    // The worker goes on with the next item.
    EXPECT_EQ(outcome(enqueue(*connection, server.url("/after"))), "reply: ok") << c.why;
  }
}

TEST(SlowConnectionTest, RedirectIsDeliveredNotFollowed) {
  ScopedEnv no_proxy("LANTERNHOP_USE_PROXY_SERVER", nullptr);
  FakeGameServer server;
  server.push_reply(FakeReply::bytes("HTTP/1.1 302 Found\r\nLocation: /main.php\r\nContent-Length: 0\r\n\r\n"));
  auto connection = make_slow_connection("unused");
  auto slot = enqueue(*connection, server.url("/login.php"));
  auto reply = slot.wait_for(20s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->replyStatus, 302);
  EXPECT_EQ(uri_to_string(reply->replyUri), server.url("/login.php"));
  HeaderPairs expected = {{"Location", "/main.php"}, {"Content-Length", "0"}};
  EXPECT_EQ(reply->replyHeaders, expected);
  // The wire has "Found" with nothing behind it, yet the reason comes back with a space at its
  // end.
  EXPECT_EQ(reply->replyResponse.reason, "Found ");
  // A single request shows that /main.php was not fetched; following the Location is left to the
  // caller.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(SlowConnectionTest, ProxySettingIsReadForEveryItem) {
  FakeGameServer proxy;
  FakeGameServer game;
  // Made before the proxy variable is set, so a value read once at construction would send the
  // first two requests past the proxy.
  auto connection = make_slow_connection("unused");
  std::string game_url = game.url("/main.php");
  {
    ScopedEnv via_proxy("LANTERNHOP_USE_PROXY_SERVER", proxy.host_port().c_str());
    ASSERT_EQ(outcome(enqueue(*connection, "http://www.kingdomofloathing.com/main.php?a=1")), "reply: ok");
    ASSERT_EQ(outcome(enqueue(*connection, game_url)), "reply: ok");
  }
  // Each outcome call above waited for its slot, so no request is under way when the variable
  // changes.
  ScopedEnv no_proxy("LANTERNHOP_USE_PROXY_SERVER", nullptr);
  ASSERT_EQ(outcome(enqueue(*connection, game_url)), "reply: ok");

  auto through_proxy = proxy.requests();
  ASSERT_EQ(through_proxy.size(), 2u);
  EXPECT_EQ(through_proxy[0].target, "http://www.kingdomofloathing.com/main.php?a=1");
  EXPECT_EQ(through_proxy[0].header("Host"), "www.kingdomofloathing.com");
  EXPECT_EQ(through_proxy[1].target, game_url);
  auto direct = game.requests();
  ASSERT_EQ(direct.size(), 1u);
  // The direct request has the same absolute target as the proxied one; the two differ only in
  // where the connection went.
  EXPECT_EQ(direct[0].target, game_url);
}

}  // namespace
}  // namespace lanternhop
