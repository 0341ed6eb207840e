// The stream interface on a connected TCP socket, as the game-server connections use
// it. Every read waits at most the stream's timeout for data, so a silent server
// ends in a StreamError instead of a wait for ever.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "game/conn_functions_bundle.h"
#include "game/paced_deadline.h"
#include "game/socket.h"

namespace lanternhop {

// How long a read from the game server waits for the next data.
inline constexpr std::chrono::milliseconds kGameServerReadTimeout{120000};

// Buffered in both directions. One reader and one writer may work at the same time
// (the keep-alive reader reads while its writer writes); the reading operations are
// serialised among themselves, and so are the writing ones. Failures raise
// StreamError: EndOfStream, TimedOut (after `read_timeout` without data, or without
// room to write, or past a deadline), Closed after connClose, Reset, Io, TooLarge.
// With a pace, every wait also ends at the pace's deadline, and every byte sent or
// received is counted in it.
class SocketStream : public ConnFunctionsBundle {
 public:
  explicit SocketStream(Socket socket, std::chrono::milliseconds read_timeout = kGameServerReadTimeout,
                        std::shared_ptr<PacedDeadline> pace = nullptr);
  ~SocketStream() override;

  // Exactly n bytes, received straight into the result; fewer only when the stream
  // ends first.
  std::string connGetBlock(std::size_t n) override;
  // Up to the next LF, returned with "\n" at its end (a CR before it stays); at the
  // end of the stream the rest gets a "\n"; nothing left raises EndOfStream.
  std::string connGetLine() override;
  void connPut(const std::string& text) override;
  void connFlush() override;
  std::string connGetContents(std::size_t limit) override;
  // Shuts the connection down in both directions; a read or write waiting in
  // another thread wakes up. The descriptor is released when the stream is destroyed.
  void connClose() override;
  void set_read_deadline(Deadline deadline) override;
  void set_write_deadline(Deadline deadline) override;

  std::chrono::milliseconds read_timeout() const { return read_timeout_; }

 private:
  // Appends what arrives next to the buffered bytes; false at the end of the stream.
  bool receive_more();
  // Receives up to `room` bytes at `out`; 0 at the end of the stream.
  std::size_t receive_into(char* out, std::size_t room);
  std::size_t buffered() const { return read_end_ - read_begin_; }
  // The first n buffered bytes, which are then no longer buffered.
  std::string take(std::size_t n);
  // The deadline of the next wait; raises StreamError Closed after connClose.
  Deadline current_deadline(bool reading);
  // Under write_mutex_.
  void send_now(std::string_view bytes);

  Socket socket_;
  const std::chrono::milliseconds read_timeout_;
  const std::shared_ptr<PacedDeadline> pace_;
  std::mutex read_mutex_;
  // The bytes received and not yet taken are read_buffer_[read_begin_, read_end_); the
  // rest of it is room for the next receive, kept so that taking a line neither moves
  // the bytes behind it nor clears the room again.
  std::string read_buffer_;
  std::size_t read_begin_ = 0;
  std::size_t read_end_ = 0;
  bool read_ended_ = false;
  std::mutex write_mutex_;
  std::string write_buffer_;
  std::mutex state_mutex_;
  bool closed_ = false;      // guarded by state_mutex_
  Deadline read_deadline_;   // guarded by state_mutex_
  Deadline write_deadline_;  // guarded by state_mutex_
};

}  // namespace lanternhop
