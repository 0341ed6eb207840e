// The program's stop, run as the real program against the fake game, the same for
// the shutdown key and the three signals: the page in flight is answered, the state
// changed just before is stored at the game and on disk, every served page has its
// row, no write-ahead log is left, and a second signal ends the stop at once. A
// store already on its way still counts, a page or store hung at the game holds up
// nothing else, and a store that does not get through is named.
#include "proxy/orderly_stop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/database_access.h"
#include "foundation/regex_groups.h"
#include "foundation/sqlite_binding.h"
#include "support/fake_game.h"
#include "support/installed_program.h"
#include "support/polling.h"
#include "support/shipped_resources.h"
#include "support/temp_dir.h"
#include "support/test_browser.h"

namespace lanternhop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::FakeGame;
using testing::InstalledProgram;
using testing::TestBrowser;

// Sets a character value (one of three); or sets one and then waits for the game's
// slow page; or passes the page on to the game.
constexpr const char* kStopScript = R"(return function(request)
  local path = request.request_path
  if path == "/setstate.php" then
    set_state("character", "favourite", tojson("pizza"))
    return "setstate ok", path, "text/plain"
  end
  if path == "/first.php" or path == "/second.php" then
    set_state("character", path:sub(2, -5), tojson(path == "/first.php" and "one" or "two"))
    return "changed", path, "text/plain"
  end
  if path == "/inflight.php" then
    set_state("character", "inflight", tojson("kept"))
    local body = lanternhopcore_async_submit_page("GET", "/slow.php", nil)()
    return body, path, "text/plain"
  end
  local body, uri = lanternhopcore_async_submit_page(request.request_type, path, nil)()
  return body or uri, path, "text/plain"
end)";

enum class Way { Key, Interrupt, Terminate, HangUp };

struct WayCase {
  Way way;
  const char* name;
  int secondSignal;  // the one that then ends the stop at once
};

const WayCase kWays[] = {
    {Way::Key, "the shutdown key", SIGINT},
    {Way::Interrupt, "SIGINT (Ctrl-C)", SIGINT},
    {Way::Terminate, "SIGTERM (kill, a service manager)", SIGTERM},
    {Way::HangUp, "SIGHUP (a closed terminal)", SIGINT},
};

std::string get(const std::string& path, const std::string& cookie = "") {
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
  return request + "\r\n";
}

// The program running against the fake game with the stop script, its slow page
// held until the test opens its gate.
class StoppingProgram {
 public:
  StoppingProgram() : port_(testing::free_loopback_port()) {
    game_.add_page("/slow.php", "slow page");
    gate_ = game_.server().new_gate();
    game_.hold_answers("/slow.php", gate_);
    testing::install_script_text(program_.resources(), "browser-request.lua", kStopScript);
    run_ = program_.start({}, {{"LANTERNHOP_PORT", std::to_string(port_)},
                               {"LANTERNHOP_BUILTIN_SERVER_URL", game_.base_url()},
                               {"LANTERNHOP_USE_HTTP10", "0"}});
    if (!testing::wait_until_alive(*run_, port_)) throw std::runtime_error("not alive: " + run_->output());
    cookie_ = game_.session_cookie();
  }

  // A player in the middle of a page: state changed just before, pages served, and
  // one page whose script has changed state and waits for the game's held answer.
  void play_until_in_flight(std::size_t pages) {
    for (std::size_t i = 0; i < pages; ++i) exchange("/main.php");
    exchange("/setstate.php");
    inFlight_ = std::make_unique<TestBrowser>(port_);
    inFlight_->send(get("/inflight.php", cookie_));
    if (!testing::eventually([&] { return game_.server().requests_to("/slow.php") > 0; }))
      throw std::runtime_error("the held page never reached the game");
  }

  std::string secret_key() {
    std::string page = testing::reply_body(TestBrowser::exchange(port_, get("/lanternhop-troubleshooting")));
    auto key = regex_groups("secretkey=([0-9a-f]{32})", page);
    return key.size() == 1 ? key[0][0] : "";
  }

  void stop(Way way) {
    switch (way) {
      case Way::Key: {
        EXPECT_NE(testing::reply_body(TestBrowser::exchange(port_, get("/lanternhop-shutdown?secretkey=" + secret_key())))
                      .find("Closing."),
                  std::string::npos);
        break;
      }
      case Way::Interrupt: signal(SIGINT); break;
      case Way::Terminate: signal(SIGTERM); break;
      case Way::HangUp: signal(SIGHUP); break;
    }
  }
  void signal(int number) { ::kill(run_->pid(), number); }

  std::string exchange(const std::string& path) { return exchange(path, cookie_); }
  std::string exchange(const std::string& path, const std::string& cookie) {
    return testing::reply_body(TestBrowser::exchange(port_, get(path, cookie)));
  }

  // What the program keeps: the state at the game and in the state file, and no
  // database left open.
  std::string state_file(std::int64_t playerId = 1234567) {
    return testing::read_file(program_.data_directory() / ("state/state-" + std::to_string(playerId) + ".json"));
  }
  void expect_databases_closed() {
    for (const fs::path& database : {program_.data_directory() / "logs/raw/Testchar-3.ascension-log.sqlite3",
                                     program_.data_directory() / "logs/chat/chat-log.sqlite3"}) {
      EXPECT_TRUE(fs::exists(database)) << database;
      EXPECT_FALSE(fs::exists(database.string() + "-wal")) << database;
    }
  }
  // Exit 0 after the stop's last line.
  void expect_stopped() {
    std::optional<ChildProcess::ExitStatus> status = testing::finish(*run_);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "exit code 0") << run_->output() << run_->error_output();
    EXPECT_TRUE(run_->wait_for_line("Stopped.", 1s)) << run_->output();
  }

  FakeGame game_;
  std::size_t gate_ = 0;
  InstalledProgram program_;
  const int port_;
  std::unique_ptr<ChildProcess> run_;
  std::string cookie_;
  std::unique_ptr<TestBrowser> inFlight_;
};

TEST(OrderlyStopTest, EveryWayOfStoppingFinishesThePageInFlightAndWritesWhatItKeeps) {
  constexpr std::size_t kPages = 5;
  for (const WayCase& c : kWays) {
    SCOPED_TRACE(c.name);
    StoppingProgram player;
    player.play_until_in_flight(kPages);
    player.stop(c.way);
    ASSERT_TRUE(player.run_->wait_for_line("Stopping: 1 pages in flight, 1 state stores waiting", 60s))
        << player.run_->output();
    player.game_.server().open_gate(player.gate_);
    EXPECT_EQ(testing::reply_body(player.inFlight_->read_to_end()), "slow page");

    std::optional<ChildProcess::ExitStatus> status = testing::finish(*player.run_);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "exit code 0") << player.run_->output() << player.run_->error_output();
    std::vector<std::string> lines = testing::output_lines(player.run_->output());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Stopped.") << player.run_->output();
    EXPECT_EQ(lines.back(), "INFO: Done! (main finished)");

    for (const char* value : {"pizza", "kept"}) {
      EXPECT_NE(player.game_.actionbar().find(value), std::string::npos) << value << " at the game";
      EXPECT_NE(testing::read_file(player.program_.data_directory() / "state/state-1234567.json").find(value),
                std::string::npos)
          << value << " in the state file";
    }

    const fs::path pageLoads = player.program_.data_directory() / "logs/raw/Testchar-3.ascension-log.sqlite3";
    const fs::path chatLog = player.program_.data_directory() / "logs/chat/chat-log.sqlite3";
    for (const fs::path& database : {pageLoads, chatLog}) {
      EXPECT_TRUE(fs::exists(database)) << database;
      EXPECT_FALSE(fs::exists(database.string() + "-wal")) << database;
      EXPECT_FALSE(fs::exists(database.string() + "-shm")) << database;
    }
    Database db = sqlite::open_existing(pageLoads.string());
    EXPECT_EQ(db_query(db, "SELECT count(*) FROM pageloads")[0][0].text(), std::to_string(kPages + 1))
        << "every page the game served, the held one among them";
  }
}

TEST(OrderlyStopTest, ASecondSignalEndsTheStopAtOnceSayingWhatWasNotWritten) {
  for (const WayCase& c : kWays) {
    SCOPED_TRACE(c.name);
    StoppingProgram player;
    player.play_until_in_flight(1);
    player.stop(c.way);
    ASSERT_TRUE(player.run_->wait_for_line("Stopping: ", 60s)) << player.run_->output();
    player.signal(c.secondSignal);
    std::optional<ChildProcess::ExitStatus> status = testing::finish(*player.run_);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 128 + c.secondSignal) << player.run_->output();
    EXPECT_TRUE(player.run_->wait_for_line("WARNING: Stopping at once; not written: 1 page in flight, 1 state store",
                                           1s))
        << player.run_->output();
    player.game_.server().open_gate(player.gate_);
  }
}

// Two pages change a value each: the first delayed store carries both, the second
// wakes a moment later and finds it too recent. A stop while the first is at the
// game still counts it, waits for it, and sends the state itself on a connection of
// its own.
TEST(OrderlyStopTest, AStoreOnItsWayIsStillWaitingAndIsSent) {
  struct Case {
    Way way;
    const char* why;
    int secondSignal;  // 0: none
  };
  const Case cases[] = {
      {Way::Key, "the shutdown key", 0},
      {Way::Terminate, "SIGTERM", 0},
      {Way::Interrupt, "a second signal names the store on its way", SIGINT},
  };
  // Side by side, since each waits the ten seconds of a delayed store.
  std::vector<std::unique_ptr<StoppingProgram>> players;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto player = std::make_unique<StoppingProgram>();
    player->exchange("/main.php");  // loads the state before the action bar is held
    player->game_.hold_answers("/actionbar.php", player->gate_);
    player->exchange("/first.php");
    player->exchange("/second.php");
    players.push_back(std::move(player));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.why);
    StoppingProgram& player = *players[i];
    ASSERT_TRUE(testing::eventually([&] { return player.game_.actionbar_fetches() == 2; }))
        << "the first store has reached the game";
    player.stop(c.way);
    ASSERT_TRUE(player.run_->wait_for_line("Stopping: 0 pages in flight, 1 state stores waiting", 60s))
        << player.run_->output();
    if (c.secondSignal != 0) {
      player.signal(c.secondSignal);
      std::optional<ChildProcess::ExitStatus> status = testing::finish(*player.run_);
      ASSERT_TRUE(status);
      EXPECT_EQ(status->code, 128 + c.secondSignal);
      EXPECT_TRUE(player.run_->wait_for_line(
          "WARNING: Stopping at once; not written: 0 pages in flight, 1 state store, 0 page-load records", 1s))
          << player.run_->output();
      continue;
    }
    player.game_.server().open_gate(player.gate_);
    player.expect_stopped();
    for (const char* value : {"one", "two"}) {
      EXPECT_NE(player.game_.actionbar().find(value), std::string::npos) << value << " at the game";
      EXPECT_NE(player.state_file().find(value), std::string::npos) << value << " in the state file";
    }
  }
}

// A page whose game request never ends: at the pages bound its browser gets the
// error page and the request is given up at the game; the rest of the stop goes on
// as usual, the page's own state change sent, every database closed.
TEST(OrderlyStopTest, AHungGamePageGetsTheErrorPageAndHoldsUpNothingElse) {
  StoppingProgram player;
  player.play_until_in_flight(1);
  player.signal(SIGTERM);
  ASSERT_TRUE(player.run_->wait_for_line("Stopping: 1 pages in flight, 1 state stores waiting", 60s))
      << player.run_->output();
  std::string reply = player.inFlight_->read_to_end();
  EXPECT_EQ(reply.rfind("HTTP/1.1 503 ", 0), 0u) << reply;
  EXPECT_NE(reply.find("stopped before this page was served"), std::string::npos) << reply;

  player.expect_stopped();
  for (const char* value : {"pizza", "kept"}) {
    EXPECT_NE(player.game_.actionbar().find(value), std::string::npos) << value << " at the game";
    EXPECT_NE(player.state_file().find(value), std::string::npos) << value << " in the state file";
  }
  player.expect_databases_closed();
  EXPECT_EQ(player.run_->output().find("not closed"), std::string::npos) << player.run_->output();
}

// The switch to HTTP/1.0 writes the sessions' stores side by side, and the stop
// sees the sessions it is clearing: the store that hangs at the game is counted,
// sent by the stop, and named when it does not get through; the switch is answered.
TEST(OrderlyStopTest, TheStopDuringTheSwitchCountsItsStoresAndNamesTheLostOne) {
  StoppingProgram player;
  testing::FakeCharacter hung;
  hung.name = "Hungchar";
  hung.playerId = 7654321;
  player.game_.add_account(hung);
  const std::string hungCookie = player.game_.session_cookie("Hungchar");
  for (const std::string& cookie : {player.cookie_, hungCookie}) {
    player.exchange("/main.php", cookie);
    player.exchange("/setstate.php", cookie);
  }
  player.game_.hold_answers("/actionbar.php", player.game_.server().new_gate(), "Hungchar");
  auto hung_actionbar_requests = [&] {
    std::size_t count = 0;
    for (const testing::RecordedRequest& request : player.game_.server().requests())
      if (request.path() == "/actionbar.php" && request.header("Cookie").value_or("").find(hungCookie) != std::string::npos)
        ++count;
    return count;
  };

  TestBrowser switching(player.port_);
  switching.send(get("/lanternhop-use-slow-http?secretkey=" + player.secret_key()));
  ASSERT_TRUE(player.run_->wait_for_line("Stored settings on server", 60s))
      << "Testchar's store does not wait for Hungchar's: " << player.run_->output();
  ASSERT_TRUE(testing::eventually([&] { return hung_actionbar_requests() > 1; })) << "Hungchar's store is at the game";
  player.signal(SIGTERM);
  std::optional<std::string> stopping = player.run_->wait_for_line("Stopping: ", 60s);
  ASSERT_TRUE(stopping) << player.run_->output();
  // Testchar's store, just written, may not have been let go of yet.
  EXPECT_NE(*stopping, "Stopping: 0 pages in flight, 0 state stores waiting") << "Hungchar's store is counted";

  std::string reply = switching.read_to_end();
  EXPECT_NE(reply.find("stopped before this page was served"), std::string::npos) << reply;
  player.expect_stopped();
  EXPECT_TRUE(player.run_->wait_for_line("WARNING: Stop: the state of Hungchar did not reach the game: ", 1s))
      << player.run_->output();
  EXPECT_NE(player.state_file().find("pizza"), std::string::npos) << "Testchar's state";
  EXPECT_EQ(player.state_file(hung.playerId), "") << "Hungchar's state never reached the game";
  player.expect_databases_closed();
}

// A store that fails at the stop is named with its character and the reason, and
// leaves the local copy alone: the game comes first.
TEST(OrderlyStopTest, AStoreThatFailsAtTheStopIsNamed) {
  struct Case {
    const char* why;
    std::function<void(testing::FakeGame&)> arrange;
    std::string reason;
  };
  const Case cases[] = {
      {"the game refuses connections", [](testing::FakeGame& game) { game.server().refuse_connections(); },
       "refused"},
      {"the game refuses the store",
       [](testing::FakeGame& game) { game.set_actionbar_answer(testing::ActionbarAnswer::StoreFails); },
       "Not logged in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    StoppingProgram player;
    player.exchange("/setstate.php");
    c.arrange(player.game_);
    player.signal(SIGTERM);
    player.expect_stopped();
    std::optional<std::string> line =
        player.run_->wait_for_line("WARNING: Stop: the state of Testchar did not reach the game: ", 1s);
    ASSERT_TRUE(line) << player.run_->output();
    EXPECT_NE(line->find(c.reason), std::string::npos) << *line;
    EXPECT_EQ(player.state_file(), "");
  }
}

}  // namespace
}  // namespace lanternhop
