// The Resources folder of the source tree (the shipped Lua scripts and static
// files), and copies of its scripts in a test's own working directory.
#pragma once

#include <filesystem>
#include <string>

namespace lanternhop::testing {

// The source tree's Resources folder.
std::filesystem::path shipped_resources();

// The shipped script's text, e.g. shipped_script("parselog.lua").
std::string shipped_script(const std::string& name);

// Copies the shipped script to scripts/lanternhop-internal/<name> under `root`
// (the directories made as needed), where the program looks for it.
void install_shipped_script(const std::filesystem::path& root, const std::string& name);

// Writes `text` as scripts/lanternhop-internal/<name> under `root` in place of a
// shipped script.
void install_script_text(const std::filesystem::path& root, const std::string& name, const std::string& text);

}  // namespace lanternhop::testing
