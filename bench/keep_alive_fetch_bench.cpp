// Sequential page fetches over one keep-alive game connection against the loopback
// fake game server, beside the same fetches made by libcurl with keep-alive, for
// pages of 10 KB, 100 KB and 1 MB.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "game/keep_alive_connection.h"
#include "game/request_building.h"
#include "support/fake_game_server.h"

namespace {

using lanternhop::testing::FakeGameServer;
using lanternhop::testing::FakeReply;
using lanternhop::testing::RecordedRequest;

// One keep-alive server for the whole run; "/page/<n>" answers a page of n bytes.
FakeGameServer& page_server() {
  // Built on the first call and never deleted, so both benchmarks share one server and no
  // destructor runs for it at exit.
  static FakeGameServer* server = [] {
    auto* s = new FakeGameServer(FakeGameServer::Options{.keep_alive = true});
    auto pages = std::make_shared<std::map<std::string, FakeReply>>();
    // Each size given to Arg below needs its page here: Arg(10 * 1024) asks for /page/10240, and
    // at() in the handler throws for a path the map lacks.
    for (int size : {10 * 1024, 100 * 1024, 1024 * 1024})
      (*pages)["/page/" + std::to_string(size)] = FakeReply::ok(std::string(static_cast<std::size_t>(size), 'x'));
    s->set_handler([pages](const RecordedRequest& r) { return pages->at(r.path()); });
    return s;
  }();
  return *server;
}

std::string page_url(const benchmark::State& state) { return page_server().url("/page/" + std::to_string(state.range(0))); }

void BM_KeepAliveConnection(benchmark::State& state) {
  // The server's count covers the whole run, earlier benchmarks included, so only the difference
  // belongs to this one. It is read before the connection is made so that no connect is missed.
  std::size_t connections_before = page_server().connection_count();
  auto connection = lanternhop::make_fast_connection(page_server().url("/"));
  lanternhop::Uri uri = lanternhop::parse_uri_ref(page_url(state));
  auto [resolved, request] = lanternhop::build_request(false, "bench", std::nullopt, uri, std::nullopt, true);
  for (auto _ : state) {
    // The resolved address and request are reused, but each fetch gets a reply slot of its own.
    // Waiting on it before the next push keeps one request in flight.
    lanternhop::ServerRequest item{resolved, request, lanternhop::OneShot<lanternhop::ServerReply>(), lanternhop::RefType()};
    connection->requests.push(item);
    lanternhop::ServerReply reply = item.replySlot.wait();
    if (reply.replyBody.size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("short page");
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["connects"] = static_cast<double>(page_server().connection_count() - connections_before);
}

// A page may arrive in several pieces, hence the append. Returning any other count than the bytes
// offered would make libcurl abort the transfer.
std::size_t append_to_string(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

void BM_Libcurl(benchmark::State& state) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw std::runtime_error("curl_easy_init");
  std::string url = page_url(state), body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "bench");
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    // Without this the second 10 KB fetch would end with 20480 bytes and fail the size check.
    body.clear();
    if (curl_easy_perform(curl) != CURLE_OK || body.size() != static_cast<std::size_t>(state.range(0)))
      state.SkipWithError("curl fetch failed");
    benchmark::DoNotOptimize(body);
  }
  // libcurl counts the new connections of the last transfer only: 0 means that it reused the
  // handle's open connection, 1 that it had to connect.
  long connects = 0;
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_cleanup(curl);
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["connects"] = static_cast<double>(connects);
}

// Wall time, because this thread mostly waits for replies and its CPU time would leave that out.
BENCHMARK(BM_KeepAliveConnection)->Arg(10 * 1024)->Arg(100 * 1024)->Arg(1024 * 1024)->UseRealTime();
BENCHMARK(BM_Libcurl)->Arg(10 * 1024)->Arg(100 * 1024)->Arg(1024 * 1024)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
