/*
 * Reads environment variables as owned copies, keeping unset apart from empty.
 */
#include "foundation/environment.h"

#include <cstdlib>

namespace lanternhop {

std::optional<std::string> lookup_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool env_flag(const std::string& name, bool default_value) {
  auto value = lookup_env(name);
  // An unset variable equals neither text, so it falls through to the default.
  if (value == "1") return true;
  if (value == "0") return false;
  return default_value;
}

}  // namespace lanternhop
