// The system clock behind the Clock interface.
#include "foundation/clock.h"

#include <thread>

namespace lanternhop {
namespace {

class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::microseconds duration) const override { std::this_thread::sleep_for(duration); }
};

}  // namespace

std::shared_ptr<const Clock> real_clock() {
  // Built on the first call, which the language keeps to one thread even when several race; later
  // calls share the same object, which holds no state.
  static const std::shared_ptr<const Clock> clock = std::make_shared<RealClock>();
  return clock;
}

}  // namespace lanternhop
