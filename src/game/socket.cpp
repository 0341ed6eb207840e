#include "game/socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "game/stream_error.h"

namespace lanternhop {

Socket::~Socket() { close(); }

Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int Socket::release() { return std::exchange(fd_, -1); }

void Socket::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void raise_system_error(const std::string& label) {
  throw std::system_error(errno, std::generic_category(), label);
}

bool wait_for_fd(int fd, short events, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready > 0) return true;
    if (ready == 0) {
      if (Clock::now() >= deadline) return false;
      continue;
    }
    if (errno != EINTR) raise_system_error("poll");
  }
}

std::size_t receive_some(int fd, char* buffer, std::size_t capacity, std::chrono::milliseconds timeout,
                         const std::string& what) {
  for (;;) {
    if (!wait_for_fd(fd, POLLIN, timeout)) throw StreamError::timed_out(what, timeout);
    ssize_t got = ::recv(fd, buffer, capacity, MSG_DONTWAIT);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    throw StreamError::from_errno("recv", errno);
  }
}

void send_all(int fd, std::string_view data, std::chrono::milliseconds timeout, const std::string& what) {
  while (!data.empty()) {
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) throw StreamError::from_errno("send", errno);
    if (!wait_for_fd(fd, POLLOUT, timeout)) throw StreamError::timed_out(what, timeout);
  }
}

}  // namespace lanternhop
