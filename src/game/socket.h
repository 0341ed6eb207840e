// An owned socket descriptor and the timed waits, reads and writes on it that every
// stream of this layer uses, so that no wait on a peer is unbounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lanternhop {

// Owns one descriptor and closes it when destroyed. Move-only. Not thread-safe.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership; the caller closes the descriptor.
  int release();
  void close();

 private:
  int fd_ = -1;
};

// A moment after which no wait on a peer may go on; nullopt: no such moment.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// How long the next wait may be: `timeout`, cut short by `deadline`. Raises
// StreamError TimedOut (`what` + " ran past its time limit") once the deadline has
// passed.
std::chrono::milliseconds wait_within(std::chrono::milliseconds timeout, const Deadline& deadline,
                                      const std::string& what);

// Raises std::system_error for the current errno, its text led by `label`.
[[noreturn]] void raise_system_error(const std::string& label);

// True for the error of a call that found no descriptor free, in the process
// (EMFILE) or the system (ENFILE).
bool is_out_of_descriptors(const std::exception& error);

// Waits for `events` (POLLIN, POLLOUT) on fd for at most `timeout`; false when
// the time ran out first. Readiness includes the peer's close and errors.
bool wait_for_fd(int fd, short events, std::chrono::milliseconds timeout);

// Receives up to `capacity` bytes, waiting at most `timeout` for the first; 0 means
// the peer ended the stream. Raises StreamError (TimedOut led by `what`, Reset, Io).
std::size_t receive_some(int fd, char* buffer, std::size_t capacity, std::chrono::milliseconds timeout,
                         const std::string& what);
// The same, never waiting past `deadline`.
std::size_t receive_some(int fd, char* buffer, std::size_t capacity, std::chrono::milliseconds timeout,
                         const Deadline& deadline, const std::string& what);

// Sends every byte, waiting at most `timeout` each time the peer takes nothing.
// Never raises SIGPIPE. Raises StreamError (TimedOut led by `what`, Reset, Io).
void send_all(int fd, std::string_view data, std::chrono::milliseconds timeout, const std::string& what);
// The same, never waiting past `deadline`, however slowly the peer takes the data.
void send_all(int fd, std::string_view data, std::chrono::milliseconds timeout, const Deadline& deadline,
              const std::string& what);

// Sends the pieces in order, as one text joined from them would be sent, without
// joining them.
void send_all(int fd, std::span<const std::string_view> pieces, std::chrono::milliseconds timeout,
              const Deadline& deadline, const std::string& what);

// Waits for `events` on fd within `timeout` and `deadline`; raises StreamError
// TimedOut (the timeout's text, or the deadline's) when neither allows more.
void await_fd(int fd, short events, std::chrono::milliseconds timeout, const Deadline& deadline,
              const std::string& what);

}  // namespace lanternhop
