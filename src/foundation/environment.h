// Configuration comes from environment variables only.
#pragma once

#include <optional>
#include <string>

namespace lanternhop {

// The variable's value, or nullopt when unset.
std::optional<std::string> lookup_env(const std::string& name);

// A Boolean setting: exactly "1" is on, exactly "0" is off, anything else (or unset)
// gives the default.
bool env_flag(const std::string& name, bool default_value);

}  // namespace lanternhop
