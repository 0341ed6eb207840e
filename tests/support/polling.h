// Waiting for a condition that nothing announces: polled every millisecond until it
// holds or the safety net runs out.
#pragma once

#include <chrono>
#include <functional>

namespace lanternhop::testing {

// True once `condition` holds; false when `limit` passed first.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace lanternhop::testing
