// The timing-log lines of a test context whose request-log queue no thread serves.
#pragma once

#include <string>
#include <vector>

#include "foundation/request_context.h"

namespace lanternhop::testing {

// Runs the actions queued so far on the context's request-log queue, then gives
// every line of its timing log (which must be open) as its depth colons followed
// by its label, e.g. ":setup lua: x.lua"; the time and duration are left out.
std::vector<std::string> drain_timing_labels(const RefType& ref);

}  // namespace lanternhop::testing
