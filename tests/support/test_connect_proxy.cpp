/*
 * Plays an HTTP CONNECT proxy on a loopback port, with one thread that serves clients one after
 * another. It reads a client's request head, sends the fixed answer from the constructor and, if
 * that answer accepts, relays bytes to the loopback port the request names. The record of a client
 * is queued for next_tunnel once its tunnel has ended, so a test must let the tunnel finish before
 * asking for it. A byte in wake_pipe_ stops both the accept loop and a running relay.
 */
#include "support/test_connect_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

#include "support/tls_test_server.h"

namespace lanternhop::testing {
namespace {

// A safety net: a stalled tunnel ends instead of hanging the test.
constexpr int kIdleMillis = 30000;

// Reads one byte at a time so as to stop right after the blank line: whatever follows belongs to
// the tunnel and must be left for relay. On a timeout, close or error it gives false, and `head`
// keeps what had come.
bool read_head(int fd, std::string& head) {
  char byte;
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, kIdleMillis) <= 0 || ::recv(fd, &byte, 1, 0) != 1) return false;
    head.push_back(byte);
  }
  return true;
}

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // The caller owns the returned descriptor and must close it; -1 means there is none.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

void send_text(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Relays both ways until both directions ended or the proxy stops (a tunnel a client
// keeps open ends then); returns what the client sent.
std::string relay(int client, int server, int wake_fd) {
  std::string from_client;
  bool client_open = true, server_open = true;
  char buffer[16 * 1024];
  while (client_open || server_open) {
    // An ended direction asks for no events, but poll can still report a hang-up or error on it,
    // so the open flags are tested again below.
    pollfd fds[3] = {{client, static_cast<short>(client_open ? POLLIN : 0), 0},
                     {server, static_cast<short>(server_open ? POLLIN : 0), 0},
                     {wake_fd, POLLIN, 0}};
    // The wake byte is left unread in the pipe, so that the next poll in serve sees it too and
    // ends the thread.
    if (::poll(fds, 3, kIdleMillis) <= 0 || fds[2].revents != 0) break;
    if (client_open && fds[0].revents) {
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n > 0) {
        from_client.append(buffer, static_cast<std::size_t>(n));
        send_text(server, std::string(buffer, static_cast<std::size_t>(n)));
      } else {
        // The client's end is passed on as a half-close, so the rest of the server's reply can
        // still come back.
        client_open = false;
        ::shutdown(server, SHUT_WR);
      }
    }
    if (server_open && fds[1].revents) {
      ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
      if (n > 0) {
        send_text(client, std::string(buffer, static_cast<std::size_t>(n)));
      } else {
        server_open = false;
        ::shutdown(client, SHUT_WR);
      }
    }
  }
  return from_client;
}

}  // namespace

TestConnectProxy::TestConnectProxy(std::string answer) : answer_(std::move(answer)) {
  std::signal(SIGPIPE, SIG_IGN);
  listen_fd_ = listen_on_loopback(port_);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("test proxy: pipe");
  // Started last, because serve uses the listening socket and the pipe at once.
  thread_ = std::thread([this] { serve(); });
}

TestConnectProxy::~TestConnectProxy() {
  char wake = 'x';
  [[maybe_unused]] ssize_t written = ::write(wake_pipe_[1], &wake, 1);
  // The descriptors are closed after the join, as the thread may be polling them until then.
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

ProxiedTunnel TestConnectProxy::next_tunnel() const {
  std::optional<ProxiedTunnel> tunnel = served_.pop_for(std::chrono::seconds(60));
  if (!tunnel) throw std::runtime_error("test proxy: no client came");
  return *tunnel;
}

void TestConnectProxy::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Tested before accepting, so a client waiting in the queue does not delay the stop.
    if (fds[1].revents != 0) return;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    serve_client(client);
    ::close(client);
  }
}

void TestConnectProxy::serve_client(int client) {
  ProxiedTunnel tunnel;
  if (!read_head(client, tunnel.askHead)) {
    // A client that sent no full head is recorded too, so next_tunnel returns instead of waiting
    // for it.
    served_.push(tunnel);
    return;
  }
  send_text(client, answer_);
  // Index 9 is the first digit of the status in an answer such as "HTTP/1.1 200 OK", so any 2xx
  // opens the tunnel.
  bool accepted = answer_.size() > 9 && answer_[9] == '2';
  // "CONNECT host:port HTTP/1.1": every tunnel leads to this machine.
  std::size_t space = tunnel.askHead.find(' ', 8);
  // In "CONNECT localhost:8443 HTTP/1.1" the space is at 22 and the last colon before it at 17, so
  // the port is the 4 characters from 18.
  std::size_t colon = tunnel.askHead.rfind(':', space);
  int server = -1;
  if (accepted && tunnel.askHead.rfind("CONNECT ", 0) == 0 && colon != std::string::npos && colon > 8)
    server = connect_loopback(std::atoi(tunnel.askHead.substr(colon + 1, space - colon - 1).c_str()));
  if (server >= 0) {
    tunnel.fromClient = relay(client, server, wake_pipe_[0]);
    ::close(server);
  }
  served_.push(tunnel);
}

}  // namespace lanternhop::testing
