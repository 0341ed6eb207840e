// The wrapper every run of the program starts inside: SIGPIPE ignored and the
// working directory moved to the resources folder beside the executable.
#pragma once

#include <string>

namespace lanternhop {

// The executable's directory + "/../Resources" (not normalised). Raises
// std::system_error when the executable's path cannot be found.
std::string resources_directory();

// Ignores SIGPIPE and changes the working directory to resources_directory().
// Raises std::system_error when the directory cannot be entered.
void enter_resources_directory();

// Runs `body` after enter_resources_directory() and returns its result; when the
// directory cannot be entered the error is raised and the body does not run.
template <class F>
auto in_resources_directory(F&& body) -> decltype(body()) {
  enter_resources_directory();
  return body();
}

}  // namespace lanternhop
