/*
 * Buffers a socket's input and output and applies the stream's deadlines and pace to each
 * transfer. Lines and whole contents are gathered in the read buffer, while a block takes what is
 * buffered there and receives the rest directly. Small writes wait for connFlush. The read and
 * write mutexes are held through socket waits, but state_mutex_ is not, so closing or setting a
 * deadline need not wait for a transfer.
 */
#include "game/socket_stream.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "game/stream_error.h"

namespace lanternhop {
namespace {

constexpr std::size_t kReceivePiece = 64 * 1024;
// A paced stream sends in pieces, so a large body that keeps moving earns its time.
constexpr std::size_t kSendPiece = 64 * 1024;
// From this size a text is written by connPut itself rather than copied into the buffer.
constexpr std::size_t kUnbufferedPut = 64 * 1024;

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

// Returns a copy, so a deadline set later does not affect a transfer already under way.
Deadline SocketStream::current_deadline(bool reading) {
  std::lock_guard lock(state_mutex_);
  if (closed_) throw StreamError::closed();
  const Deadline& fixed = reading ? read_deadline_ : write_deadline_;
  return pace_ ? pace_->within(fixed) : fixed;
}

std::size_t SocketStream::receive_into(char* out, std::size_t room) {
  // Once the end has been seen, the socket is not asked again, but a closed stream still raises
  // Closed.
  if (read_ended_) {
    std::lock_guard lock(state_mutex_);
    if (closed_) throw StreamError::closed();
    return 0;
  }
  Deadline deadline = current_deadline(true);
  std::size_t got = receive_some(socket_.fd(), out, room, read_timeout_, deadline, "read from server");
  if (got == 0) read_ended_ = true;
  if (pace_) pace_->moved(got);
  return got;
}

bool SocketStream::receive_more() {
  if (read_buffer_.size() - read_end_ < kReceivePiece) {
    // Sliding the bytes to the front comes before growing: with 131072 bytes of buffer holding
    // 100000 to 120000, the move alone raises the free room from 11072 to 111072.
    if (read_begin_ > 0) {
      std::memmove(read_buffer_.data(), read_buffer_.data() + read_begin_, buffered());
      read_end_ -= read_begin_;
      read_begin_ = 0;
    }
    if (read_buffer_.size() - read_end_ < kReceivePiece) read_buffer_.resize(read_end_ + kReceivePiece);
  }
  std::size_t got = receive_into(read_buffer_.data() + read_end_, read_buffer_.size() - read_end_);
  read_end_ += got;
  return got > 0;
}

// n must not exceed buffered(); callers ensure this.
std::string SocketStream::take(std::size_t n) {
  std::string out(read_buffer_.data() + read_begin_, n);
  read_begin_ += n;
  if (read_begin_ == read_end_) read_begin_ = read_end_ = 0;
  return out;
}

std::string SocketStream::connGetBlock(std::size_t n) {
  std::lock_guard lock(read_mutex_);
  std::string block = take(std::min(n, buffered()));
  if (block.size() == n) return block;
  // Only what the block still needs is asked for, so nothing past it is read.
  std::size_t filled = block.size();
  block.resize(n);
  while (filled < n) {
    std::size_t got = receive_into(block.data() + filled, std::min(n - filled, kReceivePiece));
    if (got == 0) break;
    filled += got;
  }
  // Cuts off the unfilled tail when the stream ended early.
  block.resize(filled);
  return block;
}

std::string SocketStream::connGetLine() {
  std::lock_guard lock(read_mutex_);
  // Counted from read_begin_, so it stays right when receive_more moves the bytes. The view is
  // made anew each round because that call can also reallocate them.
  std::size_t searched = 0;
  for (;;) {
    std::string_view pending(read_buffer_.data() + read_begin_, buffered());
    std::size_t lf = pending.find('\n', searched);
    if (lf != std::string_view::npos) {
      if (lf + 1 > kMaxLineLength) throw StreamError::too_large("a line from the server", kMaxLineLength);
      return take(lf + 1);
    }
    searched = pending.size();
    // With this many bytes and no LF, the line would be over the limit even if the LF came next.
    if (searched >= kMaxLineLength) throw StreamError::too_large("a line from the server", kMaxLineLength);
    if (!receive_more()) {
      if (buffered() == 0) throw StreamError::end_of_stream();
      return take(buffered()) + "\n";
    }
  }
}

std::string SocketStream::connGetContents(std::size_t limit) {
  std::lock_guard lock(read_mutex_);
  // Goes on at exactly `limit` bytes, since only another receive can tell a full-size answer from
  // one that is too long.
  while (buffered() <= limit && receive_more()) {
  }
  if (buffered() > limit) throw StreamError::too_large("the data up to the end of the stream", limit);
  return take(buffered());
}

void SocketStream::connPut(const std::string& text) {
  std::lock_guard lock(write_mutex_);
  if (text.size() < kUnbufferedPut) {
    write_buffer_ += text;
    return;
  }
  // A large text goes out as it stands, behind what is buffered, instead of being copied.
  send_now(std::exchange(write_buffer_, std::string()));
  // Sent after the buffered text and under the same lock, which keeps the bytes in the order of
  // the connPut calls.
  send_now(text);
}

void SocketStream::connFlush() {
  std::lock_guard lock(write_mutex_);
  // The buffer is emptied before sending, so after a failure the next flush does not repeat bytes
  // that may already have gone out.
  send_now(std::exchange(write_buffer_, std::string()));
}

void SocketStream::send_now(std::string_view rest) {
  if (!pace_) {
    send_all(socket_.fd(), rest, read_timeout_, current_deadline(false), "write to server");
    return;
  }
  // The deadline is asked for again for each piece, after the pace has counted the one before:
  // 150000 bytes go as 65536, 65536 and 18928.
  while (!rest.empty()) {
    std::string_view piece = rest.substr(0, kSendPiece);
    send_all(socket_.fd(), piece, read_timeout_, current_deadline(false), "write to server");
    pace_->moved(piece.size());
    rest.remove_prefix(piece.size());
  }
}

// Leaves the descriptor open, so its number cannot be reused while another thread still waits on
// it.
void SocketStream::connClose() {
  std::lock_guard lock(state_mutex_);
  if (closed_) return;
  closed_ = true;
  ::shutdown(socket_.fd(), SHUT_RDWR);
}

}  // namespace lanternhop
