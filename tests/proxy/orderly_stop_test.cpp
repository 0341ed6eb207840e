// The program's stop, run as the real program against the fake game, the same for
// the shutdown key and the three signals: the page in flight is answered, the state
// changed just before is stored at the game and on disk, every served page has its
// row, no write-ahead log is left, and a second signal ends the stop at once.
#include "proxy/orderly_stop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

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

// Sets a character value; or sets one and then waits for the game's slow page; or
// passes the page on to the game.
constexpr const char* kStopScript = R"(return function(request)
  local path = request.request_path
  if path == "/setstate.php" then
    set_state("character", "favourite", tojson("pizza"))
    return "setstate ok", path, "text/plain"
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

// A player in the middle of a page: state changed just before, pages served, and one
// page whose script has changed state and waits for the game's held answer.
class StoppingProgram {
 public:
  explicit StoppingProgram(std::size_t pages) : port_(testing::free_loopback_port()) {
    game_.add_page("/slow.php", "slow page");
    gate_ = game_.server().new_gate();
    game_.hold_answers("/slow.php", gate_);
    testing::install_script_text(program_.resources(), "browser-request.lua", kStopScript);
    run_ = program_.start({}, {{"LANTERNHOP_PORT", std::to_string(port_)},
                               {"LANTERNHOP_BUILTIN_SERVER_URL", game_.base_url()},
                               {"LANTERNHOP_USE_HTTP10", "0"}});
    if (!testing::wait_until_alive(*run_, port_)) throw std::runtime_error("not alive: " + run_->output());
    cookie_ = game_.session_cookie();
    for (std::size_t i = 0; i < pages; ++i) exchange("/main.php");
    exchange("/setstate.php");
    inFlight_ = std::make_unique<TestBrowser>(port_);
    inFlight_->send(get("/inflight.php", cookie_));
    if (!testing::eventually([&] { return game_.server().requests_to("/slow.php") > 0; }))
      throw std::runtime_error("the held page never reached the game");
  }

  void stop(Way way) {
    switch (way) {
      case Way::Key: {
        std::string page = testing::reply_body(TestBrowser::exchange(port_, get("/lanternhop-troubleshooting")));
        auto key = regex_groups("secretkey=([0-9a-f]{32})", page);
        ASSERT_EQ(key.size(), 1u) << page;
        EXPECT_NE(testing::reply_body(TestBrowser::exchange(port_, get("/lanternhop-shutdown?secretkey=" + key[0][0])))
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

  std::string exchange(const std::string& path) {
    return testing::reply_body(TestBrowser::exchange(port_, get(path, cookie_)));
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
    StoppingProgram player(kPages);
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
    StoppingProgram player(1);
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

}  // namespace
}  // namespace lanternhop
