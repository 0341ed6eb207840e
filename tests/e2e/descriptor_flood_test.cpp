// The program under connection floods with few descriptors to spare, as a
// desktop's low default limit allows. An idle flood: the connections being read
// are bounded by a share of the limit, so the player's page still finds
// descriptors; below what the program and that bound's floor need, accepting fails
// for want of them, and the program rests, goes on and answers once the flood is
// gone, instead of ending. A flood of whole requests whose senders leave at once: the
// requests that may wait are bounded well below the limit, the rest are turned
// away at once, and the waiting ones cost no game request, so the player's pages
// are still answered.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "foundation/one_shot.h"
#include "support/fake_game_server.h"
#include "support/installed_program.h"
#include "support/polling.h"
#include "support/test_browser.h"

namespace lanternhop {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::FakeGameServer;
using testing::FakeReply;
using testing::InstalledProgram;
using testing::RecordedRequest;
using testing::TestBrowser;

TEST(DescriptorFloodTest, AcceptingOutOfDescriptorsRestsAndTheProgramAnswersAfterTheFlood) {
  InstalledProgram program;
  const int port = testing::free_loopback_port();
  // Fewer descriptors than the program's own (about a dozen) and the floor of the
  // bound on reading: the flood runs the process out of them before that bound.
  std::unique_ptr<ChildProcess> run =
      program.start({}, {{"LANTERNHOP_PORT", std::to_string(port)}, {"LANTERNHOP_USE_HTTP10", "0"}},
                    ChildProcess::Setup{.openFiles = std::nullopt, .openFilesHard = 16});
  ASSERT_TRUE(testing::wait_until_alive(*run, port)) << run->output() << run->error_output();

  std::vector<std::unique_ptr<TestBrowser>> flood;
  for (int i = 0; i < 100; ++i) flood.push_back(std::make_unique<TestBrowser>(port));
  EXPECT_TRUE(run->wait_for_line(
      "WARNING: Not accepting browser connections for a moment: accept: Too many open files", 60s));
  flood.clear();

  EXPECT_TRUE(testing::wait_until_alive(*run, port)) << run->output();
  EXPECT_FALSE(run->wait_for_exit(0ms)) << run->output();
  EXPECT_EQ(run->output().find("Done! (main finished)"), std::string::npos);
}

std::string get_request(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// The lines that are `text`, counting those that a summary line stands for.
std::size_t lines_with(const std::string& output, const std::string& text) {
  const std::string summary = text + " ... and ";
  std::size_t count = 0;
  for (const std::string& line : testing::output_lines(output)) {
    if (line == text) ++count;
    if (line.starts_with(summary)) count += 1 + std::stoul(line.substr(summary.size()));
  }
  return count;
}

TEST(DescriptorFloodTest, AnIdleFloodLeavesDescriptorsForThePlayersPage) {
  FakeGameServer game(FakeGameServer::Options{.keep_alive = true});
  game.set_handler([](const RecordedRequest& request) { return FakeReply::ok("game page " + request.path()); });
  InstalledProgram program;
  const int port = testing::free_loopback_port();
  // A quarter of 64 may be read at once.
  std::unique_ptr<ChildProcess> run = program.start({}, {{"LANTERNHOP_PORT", std::to_string(port)},
                                                         {"LANTERNHOP_BUILTIN_SERVER_URL", game.url("/")},
                                                         {"LANTERNHOP_USE_HTTP10", "0"}},
                                                    ChildProcess::Setup{.openFiles = std::nullopt, .openFilesHard = 64});
  ASSERT_TRUE(testing::wait_until_alive(*run, port)) << run->output() << run->error_output();

  // Spare connections that never send a byte, nearly as many as the limit, held
  // while the player's page is asked for.
  std::vector<std::unique_ptr<TestBrowser>> flood;
  for (int i = 0; i < 60; ++i) flood.push_back(std::make_unique<TestBrowser>(port));
  EXPECT_EQ(testing::reply_body(TestBrowser::exchange(port, get_request("/main.php"))), "game page /main.php");

  EXPECT_TRUE(run->wait_for_line(
      "WARNING: More than 16 browser connections were being read; the oldest one was closed.", 60s))
      << run->output();
  EXPECT_EQ(run->output().find("Too many open files"), std::string::npos) << run->output();
  EXPECT_FALSE(run->wait_for_exit(0ms)) << run->output();
}

TEST(DescriptorFloodTest, AFloodOfWholeRequestsLeavesDescriptorsForThePlayersPages) {
  // The game holds the player's first page, so the flood meets a busy page worker.
  FakeGameServer game(FakeGameServer::Options{.keep_alive = true});
  OneShot<bool> releaseHeld;
  game.set_handler([releaseHeld](const RecordedRequest& request) {
    if (request.path() == "/held.php") releaseHeld.wait_for(120s);
    return FakeReply::ok("game page " + request.path());
  });
  InstalledProgram program;
  const int port = testing::free_loopback_port();
  // A quarter of 256 may wait for their replies.
  std::unique_ptr<ChildProcess> run = program.start({}, {{"LANTERNHOP_PORT", std::to_string(port)},
                                                         {"LANTERNHOP_BUILTIN_SERVER_URL", game.url("/")},
                                                         {"LANTERNHOP_USE_HTTP10", "0"}},
                                                    ChildProcess::Setup{.openFiles = 64, .openFilesHard = 256});
  ASSERT_TRUE(testing::wait_until_alive(*run, port)) << run->output() << run->error_output();

  TestBrowser held(port);
  held.send(get_request("/held.php"));
  ASSERT_TRUE(testing::eventually([&] { return game.requests_to("/held.php") == 1; }));
  constexpr std::size_t kFlood = 1000;
  for (std::size_t i = 0; i < kFlood; ++i) TestBrowser(port).send(get_request("/flood.php"));

  const std::string refused =
      "WARNING: Refused the browser request for /flood.php: 64 requests are waiting for their replies already";
  EXPECT_TRUE(run->wait_for_line(refused, 60s)) << run->output();
  EXPECT_EQ(testing::reply_body(TestBrowser::exchange(port, get_request("/lanternhop-test"))),
            "Lanternhop is alive.");

  releaseHeld.fill(true);
  EXPECT_EQ(testing::reply_body(held.read_to_end()), "game page /held.php");
  EXPECT_EQ(testing::reply_body(TestBrowser::exchange(port, get_request("/after.php"))), "game page /after.php");

  // Every place but the held page's was taken by the flood; its lines may reach the
  // test a moment after the page behind them.
  const std::string dropped = "INFO: Web browser closed connection before its page was served: /flood.php";
  EXPECT_TRUE(testing::eventually([&] { return lines_with(run->output(), dropped) >= 63; })) << run->output();
  EXPECT_EQ(game.requests_to("/flood.php"), 0u);
  EXPECT_FALSE(run->wait_for_exit(0ms)) << run->output();
}

}  // namespace
}  // namespace lanternhop
