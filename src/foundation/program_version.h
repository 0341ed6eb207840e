// The program's version texts.
#pragma once

#include <string>

namespace lanternhop {

inline std::string program_version() { return "3.49-dev"; }
// The start of every User-Agent the program sends to the game server.
inline std::string program_version_text() { return "lanternhop/" + program_version(); }

}  // namespace lanternhop
