/*
 * Derives the deadline afresh from a fixed start and a running byte count, so a later call of at()
 * can give a later time.
 */
#include "game/paced_deadline.h"

#include <algorithm>

namespace lanternhop {

// A rate of 0 becomes 1, because at() divides by it.
PacedDeadline::PacedDeadline(std::chrono::milliseconds allowance, std::size_t minBytesPerSecond)
    : start_(std::chrono::steady_clock::now()), allowance_(allowance), minBytesPerSecond_(std::max<std::size_t>(
                                                                           minBytesPerSecond, 1)) {}

void PacedDeadline::moved(std::size_t bytes) { moved_.fetch_add(bytes, std::memory_order_relaxed); }

std::chrono::steady_clock::time_point PacedDeadline::at() const {
  std::uint64_t bytes = moved_.load(std::memory_order_relaxed);
  // At 4096 bytes a second, 8192 moved bytes earn 8192 * 1000000 / 4096 = 2000000 microseconds.
  auto earned = std::chrono::microseconds(bytes * 1000000 / minBytesPerSecond_);
  return start_ + allowance_ + earned;
}

Deadline PacedDeadline::within(const Deadline& other) const {
  std::chrono::steady_clock::time_point mine = at();
  return other ? std::min(*other, mine) : mine;
}

}  // namespace lanternhop
