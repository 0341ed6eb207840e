// The per-user data directory and its subdirectories by kind.
#pragma once

#include <string>

namespace lanternhop {

// LANTERNHOP_DIRECTORY when set (even empty), else $HOME/.lanternhop, ending in
// "/"; read anew on every call, nothing created. An unset HOME throws
// std::system_error.
std::string data_directory();

// The directory of a kind ("detailed log", "log", "sqlite3 chatlog",
// "sqlite3 log", "state"), ending in "/", under LANTERNHOP_DIRECTORY when set
// (even empty) or else $HOME/.lanternhop. Read anew and created with its
// parents on every call; safe from any thread. An unknown kind throws
// InternalError "Invalid directory path type: " + kind and creates nothing; an
// unset HOME or a failed creation throws std::system_error.
std::string directory_for_kind(const std::string& kind);

// directory_for_kind(kind) followed directly by the file name, used unchanged.
std::string path_for_kind(const std::string& kind, const std::string& file_name);

}  // namespace lanternhop
