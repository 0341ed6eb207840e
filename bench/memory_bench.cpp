// What the lanternhop program holds in memory while it works on large requests and
// on a stream of pages, and what it keeps once the work is done. The program runs as
// the player runs it, against the loopback fake game, with the shipped scripts (a form
// POST goes through browser-request.lua to the game) and a process-page.lua making one
// gsub over each page. Each case starts a program of its own and reports, from
// /proc/<pid>/status, in MiB:
//   idle_anon  anonymous memory after the session's first page, before the work
//   peak_rss   the most resident memory during the work (VmHWM, reset before it)
//   kept_anon  anonymous memory once the work is over and the program has settled
//   kept_rss   resident memory then
// Times are not the point here; run it on a quiet machine and from a Release build
// for the page case, whose pace decides how much work is in flight:
//   cmake -S . -B build-rb -DCMAKE_BUILD_TYPE=Release -DLANTERNHOP_BUILD_TESTS=ON -DLANTERNHOP_BUILD_BENCH=ON
//   cmake --build build-rb --target memory_bench
//   build-rb/bench/memory_bench [--benchmark_filter=Pages]
// LH_MEMORY_BENCH_PAGE_SECONDS sets the page case's length (default 60).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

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

constexpr double kMiB = 1024.0 * 1024.0;
constexpr std::size_t kPageBytes = 46 * 1024;

// The fields of /proc/<pid>/status that matter here, in bytes.
struct Memory {
  double rss = 0;
  double anon = 0;
  double peak_rss = 0;
};

Memory read_memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Memory memory;
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string name;
    double kib = 0;
    fields >> name >> kib;
    if (name == "VmRSS:") memory.rss = kib * 1024;
    if (name == "RssAnon:") memory.anon = kib * 1024;
    if (name == "VmHWM:") memory.peak_rss = kib * 1024;
  }
  return memory;
}

// Makes VmHWM start again from the present resident size.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Once the reply is in, the program may still be writing its records; taken as
// settled when its anonymous memory stays within 1 MiB for two seconds.
Memory settled_memory(pid_t pid) {
  Memory last = read_memory(pid);
  for (int round = 0; round < 30; ++round) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Memory now = read_memory(pid);
    bool steady = now.anon > last.anon - kMiB && now.anon < last.anon + kMiB;
    last = now;
    if (steady) break;
  }
  return last;
}

// One program with one logged-in session of the fake game, past its first page.
class ProgramUnderLoad {
 public:
  ProgramUnderLoad() {
    game_.add_page("/town.php", game_like_page(kPageBytes));
    game_.add_page("/inv_use.php", "<html><body>You use it.</body></html>");
    cookie_ = game_.session_cookie();
    lanternhop::testing::install_script_text(program_.resources(), "process-page.lua",
                                             lanternhop::testing::kOneGsubProcessPage);
    port_ = lanternhop::testing::free_loopback_port();
    run_ = program_.start({}, {{"LANTERNHOP_PORT", std::to_string(port_)},
                               {"LANTERNHOP_BUILTIN_SERVER_URL", game_.base_url()},
                               {"LANTERNHOP_USE_HTTP10", "0"}});
    if (!lanternhop::testing::wait_until_alive(*run_, port_))
      throw std::runtime_error("the proxy did not start:\n" + run_->output() + run_->error_output());
    // The session's first page loads its status, its state and its Lua states.
    page();
    idle_ = settled_memory(run_->pid());
  }
  ~ProgramUnderLoad() { run_->terminate(); }

  std::string page() const { return exchange("GET /town.php HTTP/1.1\r\n" + head_lines() + "\r\n"); }

  std::string form_post(const std::string& body) const {
    return exchange("POST /inv_use.php HTTP/1.1\r\n" + head_lines() +
                    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  pid_t pid() const { return run_->pid(); }

  void report(benchmark::State& state, const Memory& peak, const Memory& kept) const {
    state.counters["idle_anon"] = idle_.anon / kMiB;
    state.counters["peak_rss"] = peak.peak_rss / kMiB;
    state.counters["kept_anon"] = kept.anon / kMiB;
    state.counters["kept_rss"] = kept.rss / kMiB;
  }

 private:
  std::string head_lines() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\nCookie: " + cookie_ + "\r\n"; }
  std::string exchange(const std::string& request) const { return TestBrowser::exchange(port_, request); }

  FakeGame game_;
  InstalledProgram program_;
  std::string cookie_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> run_;
  Memory idle_;
};

bool answered_by_game(const std::string& reply) {
  return reply.rfind("HTTP/1.1 200", 0) == 0 && reply.find("You use it.") != std::string::npos;
}

// One POST whose body `make_body` gives; the reply must be the game's page.
template <class MakeBody>
void measure_form_post(benchmark::State& state, MakeBody make_body) {
  std::string body = make_body();
  for (auto _ : state) {
    state.PauseTiming();
    ProgramUnderLoad program;
    reset_peak(program.pid());
    state.ResumeTiming();
    std::string reply = program.form_post(body);
    state.PauseTiming();
    if (!answered_by_game(reply)) {
      state.SkipWithError(("unexpected reply: " + reply.substr(0, 300)).c_str());
      break;
    }
    Memory peak = read_memory(program.pid());
    program.report(state, peak, settled_memory(program.pid()));
    state.counters["request_MiB"] = static_cast<double>(body.size()) / kMiB;
    state.ResumeTiming();
  }
}

// One form value of `bytes` letters.
void BM_OneHugeFormValue(benchmark::State& state) {
  measure_form_post(state, [&] { return "which=1&text=" + std::string(static_cast<std::size_t>(state.range(0)), 'x'); });
}

// 10 000 parameters of 6 KiB each.
void BM_ManyFormParameters(benchmark::State& state) {
  measure_form_post(state, [] {
    std::string body;
    for (int i = 0; i < 10000; ++i) {
      body += i > 0 ? "&p" : "p";
      body += std::to_string(i);
      body += '=';
      body.append(6 * 1024, 'y');
    }
    return body;
  });
}

// One browser asking for 46 KB pages one after another for a while.
void BM_Pages(benchmark::State& state) {
  const char* seconds_setting = std::getenv("LH_MEMORY_BENCH_PAGE_SECONDS");
  const auto length = std::chrono::seconds(seconds_setting ? std::atoi(seconds_setting) : 60);
  for (auto _ : state) {
    state.PauseTiming();
    ProgramUnderLoad program;
    reset_peak(program.pid());
    state.ResumeTiming();
    std::size_t pages = 0;
    const auto end = std::chrono::steady_clock::now() + length;
    bool failed = false;
    while (std::chrono::steady_clock::now() < end) {
      if (lanternhop::testing::reply_body(program.page()).find("Lakeside Town") == std::string::npos) {
        failed = true;
        break;
      }
      ++pages;
    }
    state.PauseTiming();
    if (failed) {
      state.SkipWithError("a page came back without the script's change");
      break;
    }
    Memory peak = read_memory(program.pid());
    program.report(state, peak, settled_memory(program.pid()));
    state.counters["pages"] = static_cast<double>(pages);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_OneHugeFormValue)->Arg(50 * 1000 * 1000)->Iterations(1)->Unit(benchmark::kMillisecond);
// As large as the browser-side read limit lets a request be, less its head.
BENCHMARK(BM_OneHugeFormValue)->Arg(64 * 1024 * 1024 - 4096)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyFormParameters)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pages)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
