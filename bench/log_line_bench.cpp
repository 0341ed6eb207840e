// What every console and text-log line costs on its way out: the masking of secrets
// in lines of the usual shapes, with and without pwd values known to the masking.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/known_secrets.h"
#include "foundation/secret_mask.h"

namespace {

const std::vector<std::string>& usual_lines() {
  static const std::vector<std::string> lines = {
      "  [2013-05-01 12:00:00.123456 UTC      :::<] run lua code: process-page.lua (    3.1ms)",
      "[2013-05-01 12:00:00.123456 UTC     ] s [    41.5ms] /inv_use.php?pwd=0f1e2d3c4b5a69788796a5b4c3d2e1f0&which=3",
      "\"proxy:/fight.php?action=attack\"  Just [(\"action\",\"attack\"),(\"whichskill\",\"1005\")]",
      "DEBUG: Making lua instance: (False,\"scripts/lanternhop-internal/process-page.lua\",PROCESS)",
  };
  return lines;
}

// state.range(0): how many pwd values the masking knows (a session each).
void BM_MaskUsualLines(benchmark::State& state) {
  for (int i = 0; i < state.range(0); ++i) {
    char pwd[40];
    std::snprintf(pwd, sizeof pwd, "%08x5a69788796a5b4c3d2e1f0", 0x0f1e2d3c + i);
    lanternhop::remember_secret_value(pwd);
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& line : usual_lines()) {
      std::string masked = lanternhop::mask_secrets(line);
      bytes += masked.size();
      benchmark::DoNotOptimize(masked);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_MaskUsualLines)->Arg(0)->Arg(1)->Arg(32);

// A page-sized text (a script printing a page, say): the cost grows with its length.
void BM_MaskPageText(benchmark::State& state) {
  std::string page;
  while (page.size() < 46 * 1024)
    page += "<tr><td><a href=\"inv_use.php?pwd=0f1e2d3c4b5a69788796a5b4c3d2e1f0&which=3&whichitem=1\">use</a></td></tr>\n"
            "<td class=small>A potion of the rare and precious kind, found in the depths of the Spooky Forest.</td>\n";
  for (auto _ : state) {
    std::string masked = lanternhop::mask_secrets(page);
    benchmark::DoNotOptimize(masked);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_MaskPageText);

}  // namespace

BENCHMARK_MAIN();
