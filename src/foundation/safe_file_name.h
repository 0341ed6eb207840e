// Names from the game server or a script that become part of a file path (a
// character name in a log or state file name, a log name) must stay one plain
// entry of their directory.
#pragma once

#include <string>
#include <string_view>

namespace lanternhop {

// False for the empty name, a name starting with ".", and one holding "/" or a NUL byte.
bool is_safe_file_name(std::string_view name);

// Raises InternalError "Unsafe file name: " + the name's quoted text form unless
// is_safe_file_name(name).
void require_safe_file_name(const std::string& name);

}  // namespace lanternhop
