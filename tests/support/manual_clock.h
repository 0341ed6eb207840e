// A clock whose time moves only when the test advances it; sleepers wake when it
// passes their deadline. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "foundation/clock.h"

namespace lanternhop::testing {

class ManualClock : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start);

  std::chrono::system_clock::time_point now() const override;
  void sleep_for(std::chrono::microseconds duration) const override;

  void advance(std::chrono::microseconds duration);
  // Threads inside sleep_for right now.
  std::size_t sleepers() const;
  // Waits until exactly `count` threads sleep; false when that does not happen in time.
  bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::chrono::system_clock::time_point now_;
  mutable std::size_t sleepers_ = 0;
};

}  // namespace lanternhop::testing
