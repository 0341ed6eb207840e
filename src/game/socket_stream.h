// The stream interface on a connected TCP socket, as the game-server connections use
// it. Every read waits at most the stream's timeout for data, so a silent server
// ends in a StreamError instead of a wait for ever.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "game/conn_functions_bundle.h"
#include "game/socket.h"

namespace lanternhop {

// How long a read from the game server waits for the next data.
inline constexpr std::chrono::milliseconds kGameServerReadTimeout{120000};

// Buffered in both directions. One reader and one writer may work at the same time
// (the keep-alive reader reads while its worker writes); the reading operations are
// serialised among themselves, and so are the writing ones. Failures raise
// StreamError: EndOfStream, TimedOut (after `read_timeout` without data, or without
// room to write), Closed after connClose, Reset, Io.
class SocketStream : public ConnFunctionsBundle {
 public:
  explicit SocketStream(Socket socket, std::chrono::milliseconds read_timeout = kGameServerReadTimeout);
  ~SocketStream() override;

  // Exactly n bytes; fewer only when the stream ends first.
  std::string connGetBlock(std::size_t n) override;
  // Up to the next LF, returned with "\n" at its end (a CR before it stays); at the
  // end of the stream the rest gets a "\n"; nothing left raises EndOfStream.
  std::string connGetLine() override;
  void connPut(const std::string& text) override;
  void connFlush() override;
  std::string connGetContents() override;
  // Shuts the connection down in both directions; a read waiting in another thread
  // wakes up. The descriptor is released when the stream is destroyed.
  void connClose() override;

  std::chrono::milliseconds read_timeout() const { return read_timeout_; }

  // From now on no read or write waits past `deadline`: one that would raises
  // StreamError TimedOut. For an exchange with a time limit as a whole.
  void set_deadline(std::chrono::steady_clock::time_point deadline);

 private:
  // Appends what arrives next to read_buffer_; false at the end of the stream.
  bool receive_more();
  std::string take(std::size_t n);
  // How long the next wait may be (the read timeout, cut short by the deadline);
  // raises StreamError Closed after connClose and TimedOut once the deadline passed.
  std::chrono::milliseconds next_wait(const std::string& what);

  Socket socket_;
  const std::chrono::milliseconds read_timeout_;
  std::mutex read_mutex_;
  std::string read_buffer_;
  bool read_ended_ = false;
  std::mutex write_mutex_;
  std::string write_buffer_;
  std::mutex close_mutex_;
  bool closed_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // guarded by close_mutex_
};

}  // namespace lanternhop
