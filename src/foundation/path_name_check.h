// Names that come from the game server or a script and become part of a file path.
#pragma once

#include <string>

namespace lanternhop {

// False for a name that is empty, starts with ".", or holds "/" or a NUL byte: such
// a name could leave its directory or name a hidden or special file.
bool is_safe_path_name(const std::string& name);

// Raises InternalError "Refused file name " + the name in its text form when
// is_safe_path_name is false.
void check_path_name(const std::string& name);

}  // namespace lanternhop
