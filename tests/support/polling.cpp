/*
 * Looks at the condition before the time, so one that already holds gives true even with a zero
 * limit.
 */
#include "support/polling.h"

#include <thread>

namespace lanternhop::testing {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto give_up = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace lanternhop::testing
