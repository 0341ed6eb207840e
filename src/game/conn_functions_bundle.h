// The interface of one open byte stream to a server. The response reader runs on
// it only, so one reader serves plain sockets and TLS alike. Text is one byte per
// character. Not thread-safe unless an implementation says so.
#pragma once

#include <cstddef>
#include <string>

#include "game/socket.h"

namespace lanternhop {

// The longest line connGetLine returns, its line end included; a game server's
// lines are a few KiB at most.
inline constexpr std::size_t kMaxLineLength = 256 * 1024;

class ConnFunctionsBundle {
 public:
  virtual ~ConnFunctionsBundle() = default;
  // Exactly n bytes; fewer only when the stream ends first. The caller bounds n:
  // room for n bytes may be taken at once.
  virtual std::string connGetBlock(std::size_t n) = 0;
  // One line including its line end. A line longer than kMaxLineLength raises
  // StreamError TooLarge.
  virtual std::string connGetLine() = 0;
  // Writes the text; may stay buffered until connFlush.
  virtual void connPut(const std::string& text) = 0;
  virtual void connFlush() = 0;
  // Everything up to the end of the stream. Raises StreamError TooLarge as soon as
  // more than `limit` bytes have come.
  virtual std::string connGetContents(std::size_t limit) = 0;
  // Closes the stream; further calls fail.
  virtual void connClose() = 0;

  // From now on no read (write) waits past the deadline: one that would raises
  // StreamError TimedOut. For an exchange with a time limit as a whole.
  virtual void set_read_deadline(Deadline deadline) = 0;
  virtual void set_write_deadline(Deadline deadline) = 0;
  void set_deadline(Deadline deadline) {
    set_read_deadline(deadline);
    set_write_deadline(deadline);
  }
};

}  // namespace lanternhop
