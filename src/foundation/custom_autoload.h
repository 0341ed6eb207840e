// The player's auto-loaded scripts.
#pragma once

#include <string>
#include <vector>

namespace lanternhop {

// "custom-autoload/" + name for every entry of scripts/custom-autoload (relative
// to the working directory) whose name ends in ".lua", in the order the directory
// lists them, read anew on every call. A missing or unreadable directory raises
// std::filesystem::filesystem_error.
std::vector<std::string> custom_autoload_scripts();

}  // namespace lanternhop
