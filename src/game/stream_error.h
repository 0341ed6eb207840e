// The error raised by the stream operations on a socket or TLS connection: one type
// with named cases, so a caller can tell the end of a stream from a timeout.
#pragma once

#include <chrono>
#include <cstddef>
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
    TooLarge,     // the peer sent more than a game server ever needs to; the text says what
  };

  StreamError(Kind kind, const std::string& text);

  static StreamError end_of_stream();
  static StreamError timed_out(const std::string& what, std::chrono::milliseconds timeout);
  // TimedOut: "<what> ran past its time limit".
  static StreamError past_deadline(const std::string& what);
  static StreamError closed();
  // "<what> is longer than <limit as a size>".
  static StreamError too_large(const std::string& what, std::size_t limit);
  // From an errno value; ECONNRESET and EPIPE give Reset.
  static StreamError from_errno(const std::string& what, int error_number);

  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// "120 s" for whole seconds, "250 ms" otherwise.
std::string duration_text(std::chrono::milliseconds duration);

// "64 MiB", "256 KiB" for whole units, "1000 bytes" otherwise.
std::string size_text(std::size_t bytes);

}  // namespace lanternhop
