/*
 * Turns single poll, recv and sendmsg calls into transfers that end in time. Receiving waits for
 * readiness first; sending tries first and waits only when the socket takes nothing. Both pass
 * MSG_DONTWAIT, so blocking is left to poll, bounded by the shorter of timeout and deadline. The
 * timeout starts anew at each wait, while the deadline stays one fixed moment across them.
 */
#include "game/socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>
#include <vector>

#include "game/stream_error.h"

namespace lanternhop {

Socket::~Socket() { close(); }

Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Without the self check, a self-move would close the descriptor it should keep.
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int Socket::release() { return std::exchange(fd_, -1); }

void Socket::close() {
  // fd_ becomes -1 before the system call, so a later close or the destructor cannot hit a number
  // since reused for another descriptor.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void raise_system_error(const std::string& label) {
  throw std::system_error(errno, std::generic_category(), label);
}

bool is_out_of_descriptors(const std::exception& error) {
  const auto* system = dynamic_cast<const std::system_error*>(&error);
  if (system == nullptr || system->code().category() != std::generic_category()) return false;
  return system->code().value() == EMFILE || system->code().value() == ENFILE;
}

std::chrono::milliseconds wait_within(std::chrono::milliseconds timeout, const Deadline& deadline,
                                      const std::string& what) {
  if (!deadline) return timeout;
  // Rounded up, so 0.4 ms left gives a wait of 1 ms instead of counting as passed.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) throw StreamError::past_deadline(what);
  return std::min(timeout, left);
}

bool wait_for_fd(int fd, short events, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Recomputed each round, so a signal does not restart the wait. Rounding down can give 0 just
    // before the end; the loop then polls again until the clock gets there.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd entry{fd, events, 0};
    // The cap keeps the value within an int; a longer wait takes several rounds.
    int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready > 0) return true;
    if (ready == 0) {
      if (Clock::now() >= deadline) return false;
      continue;
    }
    if (errno != EINTR) raise_system_error("poll");
  }
}

void await_fd(int fd, short events, std::chrono::milliseconds timeout, const Deadline& deadline,
              const std::string& what) {
  std::chrono::milliseconds wait = wait_within(timeout, deadline, what);
  if (wait_for_fd(fd, events, wait)) return;
  // A wait shorter than the timeout was cut by the deadline: 500 ms left against a timeout of 2000
  // reports the deadline.
  if (wait < timeout) throw StreamError::past_deadline(what);
  throw StreamError::timed_out(what, timeout);
}

std::size_t receive_some(int fd, char* buffer, std::size_t capacity, std::chrono::milliseconds timeout,
                         const std::string& what) {
  return receive_some(fd, buffer, capacity, timeout, std::nullopt, what);
}

std::size_t receive_some(int fd, char* buffer, std::size_t capacity, std::chrono::milliseconds timeout,
                         const Deadline& deadline, const std::string& what) {
  for (;;) {
    await_fd(fd, POLLIN, timeout, deadline, what);
    ssize_t got = ::recv(fd, buffer, capacity, MSG_DONTWAIT);
    if (got >= 0) return static_cast<std::size_t>(got);
    // Readiness can be gone by the time recv runs, so these go back to waiting.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    throw StreamError::from_errno("recv", errno);
  }
}

void send_all(int fd, std::string_view data, std::chrono::milliseconds timeout, const std::string& what) {
  send_all(fd, data, timeout, std::nullopt, what);
}

void send_all(int fd, std::string_view data, std::chrono::milliseconds timeout, const Deadline& deadline,
              const std::string& what) {
  send_all(fd, std::span<const std::string_view>(&data, 1), timeout, deadline, what);
}

void send_all(int fd, std::span<const std::string_view> pieces, std::chrono::milliseconds timeout,
              const Deadline& deadline, const std::string& what) {
  // The entries point into the caller's data, which must stay in place until the return.
  std::vector<iovec> unsent;
  unsent.reserve(pieces.size());
  for (std::string_view piece : pieces)
    if (!piece.empty()) unsent.push_back({const_cast<char*>(piece.data()), piece.size()});
  std::size_t first = 0;
  while (first < unsent.size()) {
    msghdr message{};
    message.msg_iov = unsent.data() + first;
    message.msg_iovlen = std::min<std::size_t>(unsent.size() - first, IOV_MAX);
    ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      // A partial send can end inside a piece: with pieces of 10 and 20 bytes and 15 sent, the
      // first is passed over and the second resumes at its byte 5.
      auto left = static_cast<std::size_t>(sent);
      while (first < unsent.size() && left >= unsent[first].iov_len) left -= unsent[first++].iov_len;
      if (left > 0) {
        unsent[first].iov_base = static_cast<char*>(unsent[first].iov_base) + left;
        unsent[first].iov_len -= left;
      }
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) throw StreamError::from_errno("send", errno);
    await_fd(fd, POLLOUT, timeout, deadline, what);
  }
}

}  // namespace lanternhop
