/*
 * Builds the errors of the stream operations: each factory fixes the kind that callers branch on
 * and composes the text that people read. Limits in these texts go through duration_text and
 * size_text, which use a larger unit only when it divides the value exactly, so no limit is shown
 * rounded.
 */
#include "game/stream_error.h"

#include <cerrno>
#include <system_error>

namespace lanternhop {

StreamError::StreamError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}

StreamError StreamError::end_of_stream() { return {Kind::EndOfStream, "end of stream"}; }

StreamError StreamError::timed_out(const std::string& what, std::chrono::milliseconds timeout) {
  return {Kind::TimedOut, what + " timed out after " + duration_text(timeout)};
}

StreamError StreamError::past_deadline(const std::string& what) {
  return {Kind::TimedOut, what + " ran past its time limit"};
}

StreamError StreamError::closed() { return {Kind::Closed, "stream already closed"}; }

StreamError StreamError::too_large(const std::string& what, std::size_t limit) {
  return {Kind::TooLarge, what + " is longer than " + size_text(limit)};
}

StreamError StreamError::from_errno(const std::string& what, int error_number) {
  // Writing to a connection that the peer has dropped can give EPIPE instead of ECONNRESET, so
  // both count as Reset.
  Kind kind = (error_number == ECONNRESET || error_number == EPIPE) ? Kind::Reset : Kind::Io;
  return {kind, what + ": " + std::generic_category().message(error_number)};
}

std::string duration_text(std::chrono::milliseconds duration) {
  auto ms = duration.count();
  // 2000 gives "2 s", 1500 stays "1500 ms".
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024, kMiB = 1024 * kKiB;
  // Zero is divisible by every unit and would read "0 MiB" without the first test. 1536 falls
  // through to "1536 bytes".
  if (bytes != 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes != 0 && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace lanternhop
