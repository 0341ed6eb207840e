// The start-up probe against the loopback fake game server standing in for the
// game's own site.
#include "game/connection_probe.h"

#include <gtest/gtest.h>

#include "support/console_capture.h"
#include "support/fake_game_server.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

using testing::ConsoleCapture;
using testing::FakeGameServer;
using testing::FakeReply;
using testing::ScopedEnv;
using namespace std::chrono_literals;

class ProbeTest : public ::testing::Test {
 protected:
  ProbeTest() : builtin("LANTERNHOP_BUILTIN_SERVER_URL", server.url("/").c_str()) {}

  bool only_line_starts_with(const std::string& prefix) {
    std::vector<std::string> lines = console.lines();
    return lines.size() == 1 && lines[0].rfind(prefix, 0) == 0;
  }

  ConsoleCapture console;
  FakeGameServer server;
  ScopedEnv builtin;
  ScopedEnv other_server{"LANTERNHOP_SERVER", nullptr};
};

TEST_F(ProbeTest, SendsExactlyTheProbeRequest) {
  server.push_reply(FakeReply::bytes("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  check_for_http10(std::nullopt);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].raw,
            "GET /radio.php HTTP/1.1\r\n"
            "User-Agent: lanternhop/3.49-dev\r\n"
            "Host: 127.0.0.1\r\n"
            "Accept: */*\r\n"
            "\r\n");
}

// What the server answers, and what the probe makes of it.
struct AnswerCase {
  const char* name;
  FakeReply reply;
  bool http10;
  std::string line;  // the one console line, or its start
  std::chrono::milliseconds limit = kProbeTimeLimit;
};

void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class ProbeAnswerTest : public ProbeTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ProbeAnswerTest, ChoosesTheConnectionKind) {
  server.push_reply(GetParam().reply);
  EXPECT_EQ(check_for_http10(std::nullopt, GetParam().limit), GetParam().http10);
  EXPECT_TRUE(only_line_starts_with(GetParam().line)) << ::testing::PrintToString(console.lines());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ProbeAnswerTest,
    ::testing::Values(
        // the one answer that means keep-alive works
        AnswerCase{"Ok", FakeReply::bytes("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2\r\n\r\nok"),
                   false, "INFO: Detected fast server connection"},
        // a redirect is not a working game server
        AnswerCase{"Redirect", FakeReply::bytes("HTTP/1.1 302 Found\r\nLocation: /login.php\r\n\r\n"), true,
                   "WARNING: Detected slow server connection, using compatibility mode"},
        // an HTTP/1.0 server (or proxy in the way)
        AnswerCase{"Http10", FakeReply::bytes("HTTP/1.0 200 OK\r\n\r\n"), true,
                   "WARNING: Detected slow server connection, using compatibility mode"},
        // the status line must end in CR LF
        AnswerCase{"BareLineFeed", FakeReply::bytes("HTTP/1.1 200 OK\n\r\n"), true,
                   "WARNING: Detected slow server connection, using compatibility mode"},
        // another reason phrase
        AnswerCase{"OtherReason", FakeReply::bytes("HTTP/1.1 200 Okay\r\n\r\n"), true,
                   "WARNING: Detected slow server connection, using compatibility mode"},
        // closed before a word
        AnswerCase{"Closed", FakeReply::close_without_answer(), true, "DEBUG: check_for_http10 exception: "},
        // never answers: the time limit ends the wait
        AnswerCase{"Silence", FakeReply::silence(), true, "DEBUG: check_for_http10 exception: ", 300ms}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(ProbeTest, AServerThatTricklesItsHeadStillEndsAtTheTimeLimit) {
  // One byte at a time, each well inside the limit, would never end a per-read timeout.
  server.push_reply(FakeReply::trickle("HTTP/1.1 200 OK\r\n" + std::string(100000, 'X'), 20ms));
  EXPECT_TRUE(check_for_http10(std::nullopt, 300ms));
  EXPECT_TRUE(only_line_starts_with("DEBUG: check_for_http10 exception: "));
}

TEST_F(ProbeTest, ARefusedConnectionChoosesCompatibility) {
  server.refuse_connections();
  EXPECT_TRUE(check_for_http10(std::nullopt));
  EXPECT_TRUE(only_line_starts_with("DEBUG: check_for_http10 exception: "));
}

// A proxy setting (even an empty one) or another game server decides without a word.
TEST_F(ProbeTest, AConfiguredProxyOrServerDecidesWithoutAConnection) {
  EXPECT_TRUE(check_for_http10(std::string("")));
  EXPECT_TRUE(check_for_http10(std::string("proxy.example:3128")));
  {
    ScopedEnv other("LANTERNHOP_SERVER", "http://127.0.0.1:1/");
    EXPECT_TRUE(check_for_http10(std::nullopt));
  }
  {
    ScopedEnv proxy("LANTERNHOP_USE_PROXY_SERVER", "");
    EXPECT_TRUE(use_http10());
  }
  EXPECT_EQ(server.connection_count(), 0u);
  EXPECT_TRUE(console.lines().empty());
}

TEST_F(ProbeTest, UseHttp10ProbesAnewEachTime) {
  ScopedEnv proxy("LANTERNHOP_USE_PROXY_SERVER", nullptr);
  server.push_reply(FakeReply::bytes("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  server.push_reply(FakeReply::bytes("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_FALSE(use_http10());
  EXPECT_TRUE(use_http10());
  EXPECT_EQ(server.connection_count(), 2u);
}

}  // namespace
}  // namespace lanternhop
