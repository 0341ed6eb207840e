// Any bytes sent by a browser: reading one request from the socket gives a request
// or a connection failure value, never a crash, a hang or an escaping exception.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "game/browser_http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Socket buffers hold far more than this; larger inputs would block the writer.
  if (size > 60000) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  std::size_t written = 0;
  while (written < size) {
    ssize_t n = write(fds[1], data + written, size - written);
    if (n <= 0) std::abort();
    written += static_cast<std::size_t>(n);
  }
  shutdown(fds[1], SHUT_WR);
  // Small head limits let short inputs reach the refusals as well as the parsing.
  lanternhop::BrowserReadLimits limits;
  limits.timeout = std::chrono::milliseconds(2000);
  limits.max_request_bytes = 1 << 20;
  limits.max_head_lines = 32;
  limits.max_head_bytes = 1024;
  lanternhop::BrowserStream stream(lanternhop::Socket(fds[0]), limits);
  (void)lanternhop::receiveHTTP(stream);
  close(fds[1]);
  return 0;
}
