// The wall clock and sleeping on it, behind one interface so that tests can drive
// the time that delayed work waits for.
#pragma once

#include <chrono>
#include <memory>

namespace lanternhop {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Returns once `duration` has passed on this clock.
  virtual void sleep_for(std::chrono::microseconds duration) const = 0;
};

// The system's wall clock and real sleeps; one shared instance. Thread-safe.
std::shared_ptr<const Clock> real_clock();

}  // namespace lanternhop
