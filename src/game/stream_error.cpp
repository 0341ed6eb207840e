#include "game/stream_error.h"

#include <cerrno>
#include <system_error>

namespace lanternhop {

StreamError::StreamError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}

StreamError StreamError::end_of_stream() { return {Kind::EndOfStream, "end of stream"}; }

StreamError StreamError::timed_out(const std::string& what, std::chrono::milliseconds timeout) {
  return {Kind::TimedOut, what + " timed out after " + duration_text(timeout)};
}

StreamError StreamError::closed() { return {Kind::Closed, "stream already closed"}; }

StreamError StreamError::from_errno(const std::string& what, int error_number) {
  Kind kind = (error_number == ECONNRESET || error_number == EPIPE) ? Kind::Reset : Kind::Io;
  return {kind, what + ": " + std::generic_category().message(error_number)};
}

std::string duration_text(std::chrono::milliseconds duration) {
  auto ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace lanternhop
