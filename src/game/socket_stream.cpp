#include "game/socket_stream.h"

#include <sys/socket.h>

#include <algorithm>

#include "game/stream_error.h"

namespace lanternhop {

SocketStream::SocketStream(Socket socket, std::chrono::milliseconds read_timeout)
    : socket_(std::move(socket)), read_timeout_(read_timeout) {}

SocketStream::~SocketStream() = default;

void SocketStream::set_deadline(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(close_mutex_);
  deadline_ = deadline;
}

std::chrono::milliseconds SocketStream::next_wait(const std::string& what) {
  std::lock_guard lock(close_mutex_);
  if (closed_) throw StreamError::closed();
  if (!deadline_) return read_timeout_;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
  if (left.count() <= 0) throw StreamError(StreamError::Kind::TimedOut, what + " ran past its time limit");
  return std::min(read_timeout_, left);
}

bool SocketStream::receive_more() {
  if (read_ended_) {
    std::lock_guard lock(close_mutex_);
    if (closed_) throw StreamError::closed();
    return false;
  }
  std::chrono::milliseconds wait = next_wait("read from server");
  char chunk[65536];
  std::size_t got = receive_some(socket_.fd(), chunk, sizeof chunk, wait, "read from server");
  if (got == 0) {
    read_ended_ = true;
    return false;
  }
  read_buffer_.append(chunk, got);
  return true;
}

std::string SocketStream::take(std::size_t n) {
  std::string out = read_buffer_.substr(0, n);
  read_buffer_.erase(0, n);
  return out;
}

std::string SocketStream::connGetBlock(std::size_t n) {
  std::lock_guard lock(read_mutex_);
  while (read_buffer_.size() < n && receive_more()) {
  }
  return take(std::min(n, read_buffer_.size()));
}

std::string SocketStream::connGetLine() {
  std::lock_guard lock(read_mutex_);
  std::size_t searched = 0;
  for (;;) {
    std::size_t lf = read_buffer_.find('\n', searched);
    if (lf != std::string::npos) return take(lf + 1);
    searched = read_buffer_.size();
    if (!receive_more()) {
      if (read_buffer_.empty()) throw StreamError::end_of_stream();
      return take(read_buffer_.size()) + "\n";
    }
  }
}

std::string SocketStream::connGetContents() {
  std::lock_guard lock(read_mutex_);
  while (receive_more()) {
  }
  return take(read_buffer_.size());
}

void SocketStream::connPut(const std::string& text) {
  std::lock_guard lock(write_mutex_);
  write_buffer_ += text;
}

void SocketStream::connFlush() {
  std::lock_guard lock(write_mutex_);
  std::chrono::milliseconds wait = next_wait("write to server");
  std::string pending = std::move(write_buffer_);
  write_buffer_.clear();
  send_all(socket_.fd(), pending, wait, "write to server");
}

void SocketStream::connClose() {
  std::lock_guard lock(close_mutex_);
  if (closed_) return;
  closed_ = true;
  ::shutdown(socket_.fd(), SHUT_RDWR);
}

}  // namespace lanternhop
