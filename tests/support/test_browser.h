// A browser's side of one connection to a loopback port, driven byte by byte by a
// test: connect, send (all at once or in pieces), end the request, read the reply
// up to the server's close.
#pragma once

#include <chrono>
#include <string>

#include "game/socket.h"

namespace lanternhop::testing {

class TestBrowser {
 public:
  // Connects to 127.0.0.1:port; raises when that fails.
  explicit TestBrowser(int port);

  // Raises when the bytes cannot all be sent.
  void send(const std::string& bytes);
  // Ends the sending side, as a browser that has sent everything.
  void finish_request();
  // True when reply bytes (or the close) are waiting now.
  bool has_reply() const;
  // Reads what has arrived, at most `most` bytes, waiting at most `timeout` for it:
  // the number of bytes read, 0 at the server's close or when nothing came.
  std::size_t read_some(std::size_t most, std::chrono::milliseconds timeout);
  // Everything up to the server's close; "<no close>" is appended when the server
  // has not closed within `timeout`.
  std::string read_to_end(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // One whole exchange on a new connection: the request sent, the reply read.
  static std::string exchange(int port, const std::string& request);

 private:
  Socket socket_;
};

// The body of a raw reply (after its blank line); the whole text when there is none.
std::string reply_body(const std::string& reply);

}  // namespace lanternhop::testing
