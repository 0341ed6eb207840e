#include "game/socket_stream.h"

#include <sys/socket.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "game/stream_error.h"

namespace lanternhop {
namespace {

constexpr std::size_t kReceivePiece = 64 * 1024;
// A paced stream sends in pieces, so a large body that keeps moving earns its time.
constexpr std::size_t kSendPiece = 64 * 1024;

}  // namespace

SocketStream::SocketStream(Socket socket, std::chrono::milliseconds read_timeout, std::shared_ptr<PacedDeadline> pace)
    : socket_(std::move(socket)), read_timeout_(read_timeout), pace_(std::move(pace)) {}

SocketStream::~SocketStream() = default;

void SocketStream::set_read_deadline(Deadline deadline) {
  std::lock_guard lock(state_mutex_);
  read_deadline_ = deadline;
}

void SocketStream::set_write_deadline(Deadline deadline) {
  std::lock_guard lock(state_mutex_);
  write_deadline_ = deadline;
}

Deadline SocketStream::current_deadline(bool reading) {
  std::lock_guard lock(state_mutex_);
  if (closed_) throw StreamError::closed();
  const Deadline& fixed = reading ? read_deadline_ : write_deadline_;
  return pace_ ? pace_->within(fixed) : fixed;
}

bool SocketStream::receive_into(std::string& out, std::size_t from, std::size_t room) {
  if (read_ended_) {
    std::lock_guard lock(state_mutex_);
    if (closed_) throw StreamError::closed();
    out.resize(from);
    return false;
  }
  Deadline deadline = current_deadline(true);
  out.resize(from + room);
  std::size_t got = 0;
  try {
    got = receive_some(socket_.fd(), out.data() + from, room, read_timeout_, deadline, "read from server");
  } catch (...) {
    out.resize(from);
    throw;
  }
  out.resize(from + got);
  if (got == 0) read_ended_ = true;
  if (pace_) pace_->moved(got);
  return got > 0;
}

bool SocketStream::receive_more() { return receive_into(read_buffer_, read_buffer_.size(), kReceivePiece); }

std::string SocketStream::take(std::size_t n) {
  if (n == read_buffer_.size()) return std::exchange(read_buffer_, std::string());
  std::string out = read_buffer_.substr(0, n);
  read_buffer_.erase(0, n);
  return out;
}

std::string SocketStream::connGetBlock(std::size_t n) {
  std::lock_guard lock(read_mutex_);
  std::string block = take(std::min(n, read_buffer_.size()));
  if (block.size() == n) return block;
  // Only what the block still needs is asked for, so nothing past it is read.
  block.reserve(n);
  while (block.size() < n && receive_into(block, block.size(), std::min(n - block.size(), kReceivePiece))) {
  }
  return block;
}

std::string SocketStream::connGetLine() {
  std::lock_guard lock(read_mutex_);
  std::size_t searched = 0;
  for (;;) {
    std::size_t lf = read_buffer_.find('\n', searched);
    if (lf != std::string::npos) {
      if (lf + 1 > kMaxLineLength) throw StreamError::too_large("a line from the server", kMaxLineLength);
      return take(lf + 1);
    }
    searched = read_buffer_.size();
    if (searched >= kMaxLineLength) throw StreamError::too_large("a line from the server", kMaxLineLength);
    if (!receive_more()) {
      if (read_buffer_.empty()) throw StreamError::end_of_stream();
      return take(read_buffer_.size()) + "\n";
    }
  }
}

std::string SocketStream::connGetContents(std::size_t limit) {
  std::lock_guard lock(read_mutex_);
  while (read_buffer_.size() <= limit && receive_more()) {
  }
  if (read_buffer_.size() > limit) throw StreamError::too_large("the data up to the end of the stream", limit);
  return take(read_buffer_.size());
}

void SocketStream::connPut(const std::string& text) {
  std::lock_guard lock(write_mutex_);
  write_buffer_ += text;
}

void SocketStream::connFlush() {
  std::lock_guard lock(write_mutex_);
  std::string pending = std::exchange(write_buffer_, std::string());
  if (!pace_) {
    send_all(socket_.fd(), pending, read_timeout_, current_deadline(false), "write to server");
    return;
  }
  std::string_view rest = pending;
  while (!rest.empty()) {
    std::string_view piece = rest.substr(0, kSendPiece);
    send_all(socket_.fd(), piece, read_timeout_, current_deadline(false), "write to server");
    pace_->moved(piece.size());
    rest.remove_prefix(piece.size());
  }
}

void SocketStream::connClose() {
  std::lock_guard lock(state_mutex_);
  if (closed_) return;
  closed_ = true;
  ::shutdown(socket_.fd(), SHUT_RDWR);
}

}  // namespace lanternhop
