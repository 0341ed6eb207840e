/*
 * Reads scripts from the folder that the LANTERNHOP_SHIPPED_RESOURCES macro names and writes them
 * below a test's own root. Installing a shipped script reads its text first, so a missing one
 * throws before any directory is made.
 */
#include "support/shipped_resources.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lanternhop::testing {

std::filesystem::path shipped_resources() { return LANTERNHOP_SHIPPED_RESOURCES; }

std::string shipped_script(const std::string& name) {
  std::filesystem::path path = shipped_resources() / "scripts" / "lanternhop-internal" / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("no shipped script " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void install_script_text(const std::filesystem::path& root, const std::string& name, const std::string& text) {
  std::filesystem::path folder = root / "scripts" / "lanternhop-internal";
  std::filesystem::create_directories(folder);
  // The unnamed stream closes at the end of this statement, so the file is written out before the
  // function returns.
  std::ofstream(folder / name, std::ios::binary | std::ios::trunc) << text;
}

void install_shipped_script(const std::filesystem::path& root, const std::string& name) {
  install_script_text(root, name, shipped_script(name));
}

}  // namespace lanternhop::testing
