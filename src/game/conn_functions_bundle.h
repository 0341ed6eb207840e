// The interface of one open byte stream to a server. The response reader runs on
// it only, so one reader serves plain sockets and TLS alike. Text is one byte per
// character. Not thread-safe unless an implementation says so.
#pragma once

#include <string>

namespace lanternhop {

class ConnFunctionsBundle {
 public:
  virtual ~ConnFunctionsBundle() = default;
  // Exactly n bytes; fewer only when the stream ends first.
  virtual std::string connGetBlock(std::size_t n) = 0;
  // One line including its line end.
  virtual std::string connGetLine() = 0;
  // Writes the text; may stay buffered until connFlush.
  virtual void connPut(const std::string& text) = 0;
  virtual void connFlush() = 0;
  // Everything up to the end of the stream.
  virtual std::string connGetContents() = 0;
  // Closes the stream; further calls fail.
  virtual void connClose() = 0;
};

}  // namespace lanternhop
