// Listing scripts/custom-autoload.
#include "foundation/custom_autoload.h"

#include <filesystem>

namespace lanternhop {

// Turns directory entries into script names by file name alone: the check is case-sensitive, and a
// subdirectory called "x.lua" would be listed too.
std::vector<std::string> custom_autoload_scripts() {
  std::vector<std::string> scripts;
  for (const auto& entry : std::filesystem::directory_iterator("scripts/custom-autoload")) {
    std::string name = entry.path().filename().string();
    if (name.ends_with(".lua")) scripts.push_back("custom-autoload/" + name);
  }
  return scripts;
}

}  // namespace lanternhop
