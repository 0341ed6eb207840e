// Browser requests through the whole server (accept, the connection's read thread,
// routing, the page worker, the reply) with a page handler that answers at once,
// from 1 and from 50 browsers at the same time. Every request opens a connection of
// its own, as each browser request does. latency_ms is the mean time one browser
// waits for its reply; items_per_second is the server's throughput.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "proxy/responses.h"
#include "support/running_server.h"
#include "support/test_browser.h"

namespace {

using lanternhop::testing::RunningServer;
using lanternhop::testing::TestBrowser;

lanternhop::HttpResponse answer_at_once(const lanternhop::Uri&, const std::optional<lanternhop::FormParams>&,
                                        const lanternhop::RefType&) {
  return lanternhop::html_reply("<html><body>ok</body></html>");
}

// One server for the whole run.
std::unique_ptr<RunningServer> running;

void BM_BrowserRequest(benchmark::State& state) {
  const int port = running->port();
  const std::string request = "GET /main.php HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: PHPSESSID=bench1\r\n\r\n";
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::string reply = TestBrowser::exchange(port, request);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (lanternhop::testing::reply_body(reply) != "<html><body>ok</body></html>") {
      state.SkipWithError("unexpected reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Summed over the threads and divided by all their iterations: the mean time from
  // connecting to the server's close, as one browser sees it.
  state.counters["latency_ms"] = benchmark::Counter(seconds * 1000, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_BrowserRequest)->Threads(1)->Threads(50)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  running = std::make_unique<RunningServer>(answer_at_once, answer_at_once);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  running.reset();
  // The server's workers wait on their queues for ever; leave without running the
  // destructors of what they use.
  std::fflush(nullptr);
  std::_Exit(0);
}
