// The error raised by the stream operations on a socket or TLS connection: one type
// with named cases, so a caller can tell the end of a stream from a timeout.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

namespace lanternhop {

class StreamError : public std::runtime_error {
 public:
  enum class Kind {
    EndOfStream,  // the peer closed the stream and nothing more can arrive
    TimedOut,     // the peer sent nothing (or took nothing) for the whole timeout
    Closed,       // the stream was already closed on our side
    Reset,        // the peer reset the connection
    Io,           // any other system error; the text names it
  };

  StreamError(Kind kind, const std::string& text);

  static StreamError end_of_stream();
  static StreamError timed_out(const std::string& what, std::chrono::milliseconds timeout);
  static StreamError closed();
  // From an errno value; ECONNRESET and EPIPE give Reset.
  static StreamError from_errno(const std::string& what, int error_number);

  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// "120 s" for whole seconds, "250 ms" otherwise.
std::string duration_text(std::chrono::milliseconds duration);

}  // namespace lanternhop
