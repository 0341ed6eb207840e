/*
 * Checks a single HTTP exchange: the bytes a built request puts on the wire, the way http_request
 * reports trouble, and the host and port that request_target picks. A connection that closes,
 * stays silent or sends a malformed head comes back as a ConnError inside the result, while a
 * failed host lookup or a relative URI is thrown as LanternhopException. The proxy setting is read
 * from the environment, so the tests of wire bytes and targets set or clear it first.
 */
#include <gtest/gtest.h>

#include "foundation/lanternhop_exception.h"
#include "game/http_exchange.h"
#include "game/request_building.h"
#include "support/fake_game_server.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

using namespace std::chrono_literals;
using testing::FakeGameServer;
using testing::FakeReply;
using testing::ScopedEnv;

TEST(HttpRequestTest, WireBytesOfGetAndPostInBothForms) {
  FakeGameServer server;
  // A proxy set in the developer's own environment would otherwise receive these requests in place
  // of the fake server.
  ScopedEnv no_proxy("LANTERNHOP_USE_PROXY_SERVER", nullptr);
  std::string host = server.host_port();
  Uri uri = *parse_absolute_uri(server.url("/inv_use.php?pwd=x"));
  // The two bytes C3 A9 are one accented letter in UTF-8 and are escaped byte by byte. The encoded
  // body is 7 characters for which=3, 1 for the &, and 25 for the note field, which gives the
  // Content-Length of 33 below.
  FormParams params = {{"which", "3"}, {"note", "\xC3\xA9t\xC3\xA9 & co"}};
  struct Case {
    bool http10;
    std::optional<FormParams> params;
    std::string expected;
  } cases[] = {
      {false, std::nullopt,
       "GET http://" + host + "/inv_use.php?pwd=x HTTP/1.1\r\nConnection: close\r\nCookie: c=1\r\n"
       "User-Agent: UA\r\nHost: " + host + "\r\n\r\n"},
      {true, std::nullopt,
       "GET http://" + host + "/inv_use.php?pwd=x HTTP/1.0\r\nConnection: close\r\nCookie: c=1\r\n"
       "User-Agent: UA\r\nHost: " + host + "\r\n\r\n"},
      {false, params,
       "POST http://" + host + "/inv_use.php?pwd=x HTTP/1.1\r\nConnection: close\r\nCookie: c=1\r\n"
       "User-Agent: UA\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 33\r\n"
       "Host: " + host + "\r\n\r\nwhich=3&note=%C3%A9t%C3%A9+%26+co"},
      {true, params,
       "POST http://" + host + "/inv_use.php?pwd=x HTTP/1.0\r\nConnection: close\r\nCookie: c=1\r\n"
       "User-Agent: UA\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 33\r\n"
       "Host: " + host + "\r\n\r\nwhich=3&note=%C3%A9t%C3%A9+%26+co"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    HttpRequest request = build_request(cases[i].http10, "UA", "c=1", uri, cases[i].params, true).second;
    ConnResult<HttpResponse> result = http_request(request);
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(result));
    EXPECT_EQ(std::get<HttpResponse>(result).body, "ok");
    // The server is shared by all the cases, so case i is recorded at index i; waiting for i + 1
    // requests makes that index valid.
    ASSERT_TRUE(server.wait_for_requests(i + 1));
    EXPECT_EQ(server.requests()[i].raw, cases[i].expected);
  }
}

TEST(HttpRequestTest, FailuresOfTheExchangeAreValues) {
  struct Case {
    FakeReply reply;
    std::chrono::milliseconds timeout;  // short only where the timeout is the point
    ConnError expected;
    const char* why;
  } cases[] = {
      {FakeReply::close_without_answer(), 30s, {ConnError::Kind::ErrorClosed, ""}, "closed before answering"},
      {FakeReply::silence(), 100ms, {ConnError::Kind::ErrorMisc, "read from server timed out after 100 ms"}, "silent"},
      {FakeReply::bytes("HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n"), 30s,
       {ConnError::Kind::ErrorParse, "unrecognized content-length value x"}, "bad length"},
  };
  for (auto& c : cases) {
    FakeGameServer server;
    server.push_reply(c.reply);
    HttpRequest request{"GET", *parse_absolute_uri(server.url("/x")), {}, ""};
    ConnResult<HttpResponse> result = http_request(request, c.timeout);
    // std::get throws on the wrong alternative, so the kind of result is settled before the error
    // is read.
    ASSERT_TRUE(std::holds_alternative<ConnError>(result)) << c.why;
    EXPECT_EQ(std::get<ConnError>(result), c.expected) << c.why;
  }
}

TEST(HttpRequestTest, CloseDelimitedBodyWithoutWarning) {
  FakeGameServer server;
  // With no Content-Length, the end of the body is marked by the server closing the connection.
  server.push_reply(FakeReply::bytes("HTTP/1.0 200 OK\r\n\r\nall of it"));
  HttpRequest request{"GET", *parse_absolute_uri(server.url("/x")), {}, ""};
  auto response = std::get<HttpResponse>(http_request(request));
  EXPECT_EQ(response.body, "all of it");
}

TEST(RequestTargetTest, ProxySettingDecidesTheTarget) {
  Uri uri = *parse_absolute_uri("http://www.example.com:8080/main.php");
  // Without a proxy, the URI's own host and port are used. A proxy replaces both, and one given
  // without a port means port 80, not the URI's 8080.
  struct Case {
    const char* proxy;
    std::string host;
    int port;
  } cases[] = {
      {nullptr, "www.example.com", 8080},
      {"proxy.local:3128", "proxy.local", 3128},
      {"proxy.local", "proxy.local", 80},
  };
  for (const auto& c : cases) {
    // The setting lasts for one turn of the loop, so a case does not inherit the proxy of the one
    // before.
    ScopedEnv env("LANTERNHOP_USE_PROXY_SERVER", c.proxy);
    TcpTarget target = request_target(uri);
    EXPECT_EQ(target.host, c.host);
    EXPECT_EQ(target.port, c.port);
  }
  ScopedEnv no_proxy("LANTERNHOP_USE_PROXY_SERVER", nullptr);
  // A relative URI names no host to connect to.
  EXPECT_THROW(request_target(parse_uri_ref("/relative")), LanternhopException);
  EXPECT_EQ(request_target(*parse_absolute_uri("http://h/")).port, 80);
}

TEST(RequestTargetTest, UnreachableTargetsAreRaised) {
  ScopedEnv no_proxy("LANTERNHOP_USE_PROXY_SERVER", nullptr);
  // The two dots leave an empty label, which a host name may not have, so the lookup fails without
  // depending on the network.
  HttpRequest request{"GET", *parse_absolute_uri("http://bad..host/x"), {}, ""};
  try {
    http_request(request);
    ADD_FAILURE() << "no error";
  } catch (const LanternhopException& error) {
    EXPECT_EQ(error.text(), "Network error: openTCPConnection: host lookup failure for \"bad..host\"");
  }
}

}  // namespace
}  // namespace lanternhop
