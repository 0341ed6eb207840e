// The loopback test browser: plain blocking sockets with poll() for the waits.
#include "support/test_browser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>

namespace lanternhop::testing {

TestBrowser::TestBrowser(int port) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (!socket_.valid()) raise_system_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket_.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    raise_system_error("connect");
}

void TestBrowser::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error to raise, where SIGPIPE would by default end the process.
    ssize_t n = ::send(socket_.fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) raise_system_error("send");
    sent += static_cast<std::size_t>(n);
  }
}

void TestBrowser::finish_request() { ::shutdown(socket_.fd(), SHUT_WR); }

bool TestBrowser::has_reply() const {
  pollfd entry{socket_.fd(), POLLIN, 0};
  // A timeout of 0 makes poll report the present state without waiting.
  return ::poll(&entry, 1, 0) > 0;
}

std::size_t TestBrowser::read_some(std::size_t most, std::chrono::milliseconds timeout) {
  std::string chunk(most, '\0');
  pollfd entry{socket_.fd(), POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return 0;
  ssize_t got = ::recv(socket_.fd(), chunk.data(), most, 0);
  // The bytes themselves are dropped and just their number is returned; a receive error also gives
  // 0.
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

std::string TestBrowser::read_to_end(std::chrono::milliseconds timeout) {
  // One deadline covers the whole read, so a server that sends in trickles cannot stretch it: with
  // 1000 ms allowed and a chunk after 400, the next poll gets about 600.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  char chunk[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{socket_.fd(), POLLIN, 0};
    // The time left is tested before poll, because a negative timeout would make poll wait without
    // limit.
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return out + "<no close>";
    ssize_t got = ::recv(socket_.fd(), chunk, sizeof chunk, 0);
    if (got <= 0) return out;
    out.append(chunk, static_cast<std::size_t>(got));
  }
}

std::string TestBrowser::exchange(int port, const std::string& request) {
  TestBrowser browser(port);
  browser.send(request);
  // The sending side stays open, so the read ends when the server closes by itself or the default
  // timeout passes.
  return browser.read_to_end();
}

std::string reply_body(const std::string& reply) {
  std::size_t end_of_head = reply.find("\r\n\r\n");
  // Skips the four bytes of the blank line: in "HTTP/1.1 200 OK\r\n\r\nhi" the match is at 15 and
  // the body starts at 19.
  return end_of_head == std::string::npos ? reply : reply.substr(end_of_head + 4);
}

}  // namespace lanternhop::testing
