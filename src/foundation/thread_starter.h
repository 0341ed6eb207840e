// How a part that starts threads for its work takes the starting function, so a
// test can hand it one that fails as a process out of threads does.
#pragma once

#include <functional>
#include <string>

namespace lanternhop {

// Starts `action` on a thread of its own with its label and returns at once, as
// fork_labelled does; raises std::system_error when no thread can be started.
using ThreadStarter = std::function<void(const std::string& label, std::function<void()> action)>;

}  // namespace lanternhop
