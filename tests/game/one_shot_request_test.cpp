// One-shot requests over plain HTTP and TLS against the fake game server, and
// through a CONNECT proxy.
#include "game/one_shot_request.h"

#include <gtest/gtest.h>

#include <memory>

#include "foundation/lanternhop_exception.h"
#include "game/request_building.h"
#include "game/ssl_conn.h"
#include "support/console_capture.h"
#include "support/error_of.h"
#include "support/fake_game_server.h"
#include "support/temp_dir.h"
#include "support/test_connect_proxy.h"
#include "support/test_pki.h"

namespace lanternhop {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleCapture;
using testing::FakeGameServer;
using testing::FakeReply;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestConnectProxy;

// The certificate names "localhost" only, so 127.0.0.1 is a host it does not name.
const testing::TestPki& localhost_pki() {
  // A function-local static is built at the first call and then shared, so the server's
  // certificate and the CA file the fixture writes come from the same PKI.
  static const testing::TestPki pki = testing::make_test_pki({.names = {"localhost"}});
  return pki;
}

class OneShotRequestTest : public ::testing::Test {
 protected:
  // The environment variables point the client at this server: its https port, the CA to trust,
  // and no proxy, whatever the machine running the tests has set.
  OneShotRequestTest()
      : server_(FakeGameServer::Options{.tls = true, .tls_record_size = 5, .tls_pki = localhost_pki()}),
        ca_file_(dir_.str() + "/ca.pem"),
        https_port_("LANTERNHOP_HTTPS_PORT", std::to_string(server_.tls_port()).c_str()),
        trust_("LANTERNHOP_TLS_CA_FILE", ca_file_.c_str()),
        no_proxy_("LANTERNHOP_USE_PROXY_SERVER", nullptr) {
    // trust_ already names this path, so the file has to be written before the first request goes
    // out.
    testing::write_text_file(ca_file_, localhost_pki().caCertPem);
  }

  // Builds the pair of URI and request that doHTTPreq and doHTTPSreq take. Without form parameters
  // the request is a GET.
  static std::pair<Uri, HttpRequest> get(const std::string& url, std::optional<std::string> cookie = {}) {
    return build_request(true, "lanternhop/test", cookie, parse_uri_ref(url), std::nullopt, true);
  }

  std::string plain_url(const std::string& path) const { return server_.url(path); }

  // Members are initialised in the order of these declarations: ca_file_ reads dir_, https_port_
  // reads the port of server_, and trust_ reads ca_file_, so none of them may move ahead of what
  // it reads.
  TempDir dir_;
  FakeGameServer server_;
  std::string ca_file_;
  ScopedEnv https_port_;
  ScopedEnv trust_;
  ScopedEnv no_proxy_;
};

TEST_F(OneShotRequestTest, TlsRoundTripReadsLinesSplitAcrossRecords) {
  // Five-byte records: every line of the answer arrives in pieces.
  server_.push_reply(
      FakeReply::bytes("HTTP/1.1 200 OK\r\nContent-Length: 11\r\nSet-Cookie: a=1\r\n\r\nhello world"));
  auto request = get("https://localhost/main.php?x=1", "PHPSESSID=abc");
  OneShotReply reply = doHTTPSreq(request);

  EXPECT_EQ(reply.replyUri, request.first);
  EXPECT_EQ(reply.replyStatus, 200);
  EXPECT_EQ(reply.replyBody, "hello world");
  EXPECT_EQ(reply.replyHeaders, (HeaderPairs{{"Content-Length", "11"}, {"Set-Cookie", "a=1"}}));
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].tls);
  EXPECT_EQ(seen[0].method, "GET");
  // The request line carries the absolute URI. Like the Host header it names no port, although the
  // connection went to the one in LANTERNHOP_HTTPS_PORT: that variable changes where the client
  // connects, not what it says.
  EXPECT_EQ(seen[0].target, "https://localhost/main.php?x=1");
  EXPECT_EQ(seen[0].version, "HTTP/1.0");
  EXPECT_EQ(seen[0].header("Cookie"), "PHPSESSID=abc");
  EXPECT_EQ(seen[0].header("Host"), "localhost");
}

TEST_F(OneShotRequestTest, DoHTTPreqChoosesTlsByScheme) {
  struct Case {
    const char* reason;
    std::string url;
    bool tls;
  };
  // The request count below is what proves the routing: had the URI's port 9 been used, nothing
  // would have arrived at server_.
  const Case cases[] = {
      {"https goes over TLS", "https://localhost/a", true},
      {"schemes are case-insensitive: HTTPS must not go out in the clear", "HTTPS://localhost/a", true},
      {"the port an https URI names is not used: TLS goes to the https port", "https://localhost:9/a", true},
      {"http goes in plain text to the URI's host and port", plain_url("/a"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // The server and its record live through the whole loop, so each round looks for exactly one
    // request more than before.
    std::size_t before = server_.requests().size();
    OneShotReply reply = doHTTPreq(get(c.url));
    // No reply was pushed, so this is the fake server's default body.
    EXPECT_EQ(reply.replyBody, "ok");
    auto seen = server_.requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().tls, c.tls);
  }
}

TEST_F(OneShotRequestTest, AHostThatDripsIsCutAtItsPaceAndOneThatMovesIsNot) {
  // A second for every 200 bytes moved (the request's own included) after the first
  // 200 ms: a byte every half second falls behind at once, a byte a millisecond
  // stays far ahead.
  const OneShotLimits limits{.readTimeout = 5s, .allowance = 200ms, .minBytesPerSecond = 200};
  struct Case {
    std::string label;
    std::string url;
    std::string host;
    // The pointer type picks the overload that takes limits. The other tests use pointers with one
    // parameter, which a default argument could not satisfy, so both overloads have to exist.
    OneShotReply (*send)(const std::pair<Uri, HttpRequest>&, const OneShotLimits&);
  };
  const Case cases[] = {
      {"doHTTPreq", plain_url("/slow.php"), server_.host_port(), &doHTTPreq},
      {"doHTTPSreq", "https://localhost/slow.php", "localhost", &doHTTPSreq},
  };
  // The head is 40 bytes, so the answer is 440 in all. At 1 ms a byte it takes about 440 ms, past
  // the 200 ms allowance, but 440 bytes at 200 a second earn another 2.2 s. At 500 ms a byte it
  // would need 220 s, and since each gap is far below the 5 s read timeout, only the pace rule can
  // end it.
  const std::string body(400, 'b');
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n" + body;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server_.push_reply(FakeReply::trickle(answer, 500ms));
    ConsoleCapture console;
    // The text names the path without its query, although the request below carries a pwd there.
    // The thrown error and the single log line share this text and differ only in their prefix.
    const std::string expected = c.label + ": no complete answer from " + c.host +
                                 " to GET /slow.php in time (200 ms, then at least 200 bytes a second)";
    EXPECT_EQ(testing::error_of([&] { c.send(get(c.url + "?pwd=secret"), limits); }), "Network error: " + expected);
    EXPECT_EQ(console.lines(), std::vector<std::string>{"WARNING: " + expected});

    server_.push_reply(FakeReply::trickle(answer, 1ms));
    EXPECT_EQ(c.send(get(c.url), limits).replyBody, body) << "past the allowance, but moving";
  }
}

TEST_F(OneShotRequestTest, AnErrorStatusIsAnAnswer) {
  server_.push_reply(FakeReply::bytes("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"));
  OneShotReply reply = doHTTPSreq(get("https://localhost/nothing.php"));
  // An error status does not throw, so callers have to look at replyStatus themselves.
  EXPECT_EQ(reply.replyStatus, 404);
  EXPECT_EQ(reply.replyBody, "gone");
}

TEST_F(OneShotRequestTest, AnUnreadableAnswerIsWarnedAndRaisedAsInternalError) {
  struct Case {
    const char* label;
    std::string url;
    OneShotReply (*send)(const std::pair<Uri, HttpRequest>&);
  };
  // The middle row sends an https URL through doHTTPreq: the error has to carry the name of the
  // function that was called, not of the transport it chose.
  const Case cases[] = {
      {"doHTTPSreq", "https://localhost/a", &doHTTPSreq},
      {"doHTTPreq", "https://localhost/a", &doHTTPreq},
      {"doHTTPreq", plain_url("/a"), &doHTTPreq},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + (" " + c.url));
    server_.push_reply(FakeReply::bytes("HTTP/1.1 abc Nonsense\r\n\r\n"));
    ConsoleCapture console;
    try {
      c.send(get(c.url));
      ADD_FAILURE() << "an unrecognised status must fail";
    } catch (const LanternhopException& error) {
      EXPECT_EQ(error.which(), LanternhopException::Case::InternalError);
      const std::string& message = error.message();
      std::string prefix = std::string(c.label) + "[";
      ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
      ASSERT_EQ(message.back(), ']');
      // Takes the text between the brackets. For doHTTPreq the prefix is 10 characters long, and
      // one more goes for the closing bracket. The log line must repeat this same text.
      std::string conn_error = message.substr(prefix.size(), message.size() - prefix.size() - 1);
      EXPECT_EQ(conn_error.rfind("ErrorParse ", 0), 0u) << conn_error;
      EXPECT_TRUE(console.contains("WARNING: " + std::string(c.label) + ": " + conn_error));
    }
  }
}

TEST_F(OneShotRequestTest, AServerTheClientCannotTrustNeverSeesTheRequest) {
  struct Case {
    const char* reason;
    std::string url;
    std::optional<std::string> trusted_ca;  // PEM; nullopt: the system's store
  };
  // The first row trusts the right CA and fails on the host name alone; the second has the right
  // name and fails on the CA alone. Each check has to refuse by itself.
  const Case cases[] = {
      {"the certificate does not name 127.0.0.1", "https://127.0.0.1/a", localhost_pki().caCertPem},
      {"the certificate comes from a CA the client does not trust", "https://localhost/a",
       testing::shared_test_pki().caCertPem},
      {"by default only the system's trust store counts", "https://localhost/a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    std::string other_ca = dir_.str() + "/other-ca.pem";
    if (c.trusted_ca) testing::write_text_file(other_ca, *c.trusted_ca);
    // Set over the fixture's own value for this round. A null value unsets the variable, which is
    // how the last row reaches the system's store.
    ScopedEnv trust("LANTERNHOP_TLS_CA_FILE", c.trusted_ca ? other_ca.c_str() : nullptr);
    ConsoleCapture console;
    EXPECT_THROW(doHTTPSreq(get(c.url)), TlsError);
    EXPECT_TRUE(console.lines().empty()) << "a refused handshake passes out unlogged";
  }
  // The handshake fails before anything of the request is written, so none of the three rounds
  // left a record.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(OneShotRequestTest, ThroughAProxyTheRequestTravelsInsideATlsTunnel) {
  struct Case {
    const char* label;
    OneShotReply (*send)(const std::pair<Uri, HttpRequest>&);
  };
  for (const Case& c : {Case{"doHTTPreq", &doHTTPreq}, Case{"doHTTPSreq", &doHTTPSreq}}) {
    SCOPED_TRACE(c.label);
    TestConnectProxy proxy;
    ScopedEnv use_proxy("LANTERNHOP_USE_PROXY_SERVER", ("127.0.0.1:" + std::to_string(proxy.port())).c_str());
    server_.push_reply(FakeReply::ok("secret page"));
    OneShotReply reply = c.send(get("https://localhost/account.php?pwd=hunter2", "PHPSESSID=s3cr3t"));
    EXPECT_EQ(reply.replyBody, "secret page");

    testing::ProxiedTunnel tunnel = proxy.next_tunnel();
    // The proxy is asked for the port the client really connects to, the one from
    // LANTERNHOP_HTTPS_PORT, unlike the request inside the tunnel, which names no port.
    std::string authority = "localhost:" + std::to_string(server_.tls_port());
    EXPECT_EQ(tunnel.askHead.rfind("CONNECT " + authority + " HTTP/1.1\r\n", 0), 0u) << tunnel.askHead;
    EXPECT_NE(tunnel.askHead.find("\r\nHost: " + authority + "\r\n"), std::string::npos);
    ASSERT_FALSE(tunnel.fromClient.empty());
    EXPECT_EQ(tunnel.fromClient[0], '\x16') << "the tunnel starts with a TLS handshake record";
    for (const char* secret : {"account.php", "hunter2", "s3cr3t"})
      EXPECT_EQ(tunnel.fromClient.find(secret), std::string::npos) << secret << " crossed the proxy in clear";
    // The server did receive the full target with its query, so the strings were absent from the
    // proxy's view because they were encrypted, not because they were never sent.
    EXPECT_EQ(server_.requests().back().target, "https://localhost/account.php?pwd=hunter2");
  }
}

TEST_F(OneShotRequestTest, AProxyThatRefusesTheTunnelIsANetworkError) {
  TestConnectProxy proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  ScopedEnv use_proxy("LANTERNHOP_USE_PROXY_SERVER", ("127.0.0.1:" + std::to_string(proxy.port())).c_str());
  try {
    doHTTPreq(get("https://localhost/a"));
    ADD_FAILURE() << "a refused tunnel must fail";
  } catch (const LanternhopException& error) {
    // A refused tunnel is reported as a NetworkError that quotes the proxy's status without its
    // HTTP version, so a user can tell it from an answer of the game.
    EXPECT_EQ(error.which(), LanternhopException::Case::NetworkError);
    EXPECT_NE(error.message().find("refused CONNECT localhost:" + std::to_string(server_.tls_port()) +
                                   ": 403 Forbidden"),
              std::string::npos)
        << error.message();
  }
  // The refusal must not make the client fall back to a direct connection.
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace lanternhop
