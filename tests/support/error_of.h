// The text of the error an action raises, for tests that pin error texts.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "foundation/lanternhop_exception.h"

namespace lanternhop::testing {

// The action's error as the logs show it, or "(no error)" when it returns.
inline std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return error_text(e);
  }
  return "(no error)";
}

}  // namespace lanternhop::testing
