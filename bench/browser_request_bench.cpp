// Reading one browser request from a local socket: a head of many lines, a body of
// many small chunks and a body by Content-Length, each at growing sizes. Bytes per
// second that stay level as the size grows show reading linear in the request.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include "game/browser_http.h"

namespace {

std::string head_of_lines(std::size_t lines) {
  std::string head = "GET /main.php HTTP/1.1\r\n";
  for (std::size_t i = 0; i < lines; ++i) head += "X-Header-" + std::to_string(i) + ": some value\r\n";
  return head + "\r\n";
}

std::string chunked_request(std::size_t body_bytes) {
  std::string request = "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t sent = 0; sent < body_bytes; sent += 16) request += "10\r\n" + std::string(16, 'c') + "\r\n";
  return request + "0\r\n\r\n";
}

std::string length_request(std::size_t body_bytes) {
  return "POST /p HTTP/1.1\r\nContent-Length: " + std::to_string(body_bytes) + "\r\n\r\n" +
         std::string(body_bytes, 'b');
}

// One request through a socket pair, the browser's side written from its own thread.
void receive(benchmark::State& state, const std::string& request) {
  for (auto _ : state) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    lanternhop::Socket browser(fds[1]);
    std::thread writer([&] {
      lanternhop::send_all(browser.fd(), request, std::chrono::seconds(60), "bench");
      shutdown(browser.fd(), SHUT_WR);
    });
    lanternhop::BrowserStream stream{lanternhop::Socket(fds[0])};
    auto result = lanternhop::receiveHTTP(stream);
    writer.join();
    if (!std::holds_alternative<lanternhop::HttpRequest>(result)) state.SkipWithError("request refused");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(request.size()));
}

void BM_HeadLines(benchmark::State& state) { receive(state, head_of_lines(static_cast<std::size_t>(state.range(0)))); }
void BM_ChunkedBody(benchmark::State& state) { receive(state, chunked_request(static_cast<std::size_t>(state.range(0)))); }
void BM_LengthBody(benchmark::State& state) { receive(state, length_request(static_cast<std::size_t>(state.range(0)))); }

BENCHMARK(BM_HeadLines)->Arg(10)->Arg(100)->Arg(998)->UseRealTime();
BENCHMARK(BM_ChunkedBody)->Arg(64 * 1024)->Arg(1024 * 1024)->Arg(16 * 1024 * 1024)->UseRealTime();
BENCHMARK(BM_LengthBody)->Arg(64 * 1024)->Arg(1024 * 1024)->Arg(16 * 1024 * 1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
