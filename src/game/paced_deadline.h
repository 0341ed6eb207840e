// A time limit for a whole exchange with an outside host that moves on while the
// data moves, so that a host trickling a byte now and then is cut, and a large
// transfer that keeps moving is not.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "game/socket.h"

namespace lanternhop {

// The deadline is the allowance after the start plus one second for every
// `minBytesPerSecond` bytes moved since, either way. Thread-safe.
class PacedDeadline {
 public:
  PacedDeadline(std::chrono::milliseconds allowance, std::size_t minBytesPerSecond);

  // Counts bytes sent or received.
  void moved(std::size_t bytes);
  std::chrono::steady_clock::time_point at() const;
  bool passed() const { return std::chrono::steady_clock::now() >= at(); }
  // The earlier of this deadline and `other`.
  Deadline within(const Deadline& other) const;

  std::chrono::milliseconds allowance() const { return allowance_; }
  std::size_t min_bytes_per_second() const { return minBytesPerSecond_; }

 private:
  const std::chrono::steady_clock::time_point start_;
  const std::chrono::milliseconds allowance_;
  const std::size_t minBytesPerSecond_;
  std::atomic<std::uint64_t> moved_{0};
};

}  // namespace lanternhop
