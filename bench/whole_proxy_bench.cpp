// One game page through the whole proxy, from the browser's request to the end of
// the reply: the lanternhop program runs as the player runs it, against the
// loopback fake game, with a process-page.lua that makes one gsub over the page;
// the same 46 KB page fetched straight from the fake game is the baseline. One
// browser at a time; every request opens a connection of its own, as each browser
// request to the proxy does. median_ms and p99_ms are per request;
// items_per_second is the throughput.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_game.h"
#include "support/game_like_page.h"
#include "support/installed_program.h"
#include "support/shipped_resources.h"
#include "support/test_browser.h"

namespace {

using lanternhop::testing::ChildProcess;
using lanternhop::testing::FakeGame;
using lanternhop::testing::game_like_page;
using lanternhop::testing::InstalledProgram;
using lanternhop::testing::TestBrowser;

constexpr std::size_t kPageBytes = 46 * 1024;

struct Setup {
  FakeGame game;
  InstalledProgram program;
  std::string cookie;
  int port = 0;
  std::unique_ptr<ChildProcess> run;
};
std::unique_ptr<Setup> setup;

void record(benchmark::State& state, std::vector<double>& milliseconds) {
  std::sort(milliseconds.begin(), milliseconds.end());
  if (milliseconds.empty()) return;
  auto at = [&](double fraction) {
    return milliseconds[std::min(milliseconds.size() - 1, static_cast<std::size_t>(fraction * milliseconds.size()))];
  };
  state.counters["median_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  state.SetItemsProcessed(state.iterations());
}

void fetch_pages(benchmark::State& state, int port, const std::string& request, const std::string& expected) {
  std::vector<double> milliseconds;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::string reply = TestBrowser::exchange(port, request);
    milliseconds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (lanternhop::testing::reply_body(reply) != expected) {
      state.SkipWithError("unexpected reply");
      break;
    }
  }
  record(state, milliseconds);
}

void BM_PageThroughProxy(benchmark::State& state) {
  std::string expected = game_like_page(kPageBytes);
  for (std::size_t at = 0; (at = expected.find("Seaside", at)) != std::string::npos;)
    expected.replace(at, 7, "Lakeside");
  fetch_pages(state, setup->port, "GET /town.php HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + setup->cookie + "\r\n\r\n",
              expected);
}

void BM_PageFromFakeGame(benchmark::State& state) {
  fetch_pages(state, setup->game.server().port(),
              "GET /town.php HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + setup->cookie + "\r\nConnection: close\r\n\r\n",
              game_like_page(kPageBytes));
}

BENCHMARK(BM_PageThroughProxy)->UseRealTime()->MinTime(5);
// A fixed count: at its pace, five seconds of connections would use up the loopback's
// ephemeral ports (each closed connection stays in TIME_WAIT for a minute), and the
// next connect would fail.
BENCHMARK(BM_PageFromFakeGame)->UseRealTime()->Iterations(10000);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  setup = std::make_unique<Setup>();
  setup->game.add_page("/town.php", game_like_page(kPageBytes));
  setup->cookie = setup->game.session_cookie();
  lanternhop::testing::install_script_text(setup->program.resources(), "process-page.lua",
                                         lanternhop::testing::kOneGsubProcessPage);
  setup->port = lanternhop::testing::free_loopback_port();
  setup->run = setup->program.start({}, {{"LANTERNHOP_PORT", std::to_string(setup->port)},
                                         {"LANTERNHOP_BUILTIN_SERVER_URL", setup->game.base_url()},
                                         {"LANTERNHOP_USE_HTTP10", "0"}});
  if (!lanternhop::testing::wait_until_alive(*setup->run, setup->port)) {
    std::fprintf(stderr, "the proxy did not start:\n%s%s", setup->run->output().c_str(),
                 setup->run->error_output().c_str());
    return 1;
  }
  // The session's first page loads its status, its state and its Lua states.
  TestBrowser::exchange(setup->port,
                        "GET /town.php HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + setup->cookie + "\r\n\r\n");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  setup->run->terminate();
  setup.reset();
  std::fflush(nullptr);
  std::_Exit(0);
}
