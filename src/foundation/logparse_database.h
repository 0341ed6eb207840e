// The scratch copy of a page-load database that the log parser works on.
#pragma once

#include <string>

namespace lanternhop {

// The one scratch path, relative to the working directory.
inline constexpr const char* kLogparseScratchPath = "cache/files/temp-logparse-file.sqlite3";

// Copies `source` to the scratch path, or, when `compressed`, writes the bzip2
// decompression of every stream in it there; returns the scratch path. Raises
// std::system_error for file errors and std::runtime_error for a damaged or
// truncated archive. There is one scratch file per process: two calls must not
// overlap, and each call replaces what the previous one left.
std::string prepare_logparse_database(const std::string& source, bool compressed);

}  // namespace lanternhop
