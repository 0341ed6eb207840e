// Reading a whole file as bytes.
#pragma once

#include <string>

namespace lanternhop {

// The file's bytes, unchanged. A failure to open or read it (a missing file
// included) raises std::system_error whose text starts "open " or "read " + path;
// a path holding a zero byte is refused, shown as its quoted text.
std::string read_file_bytes(const std::string& path);

}  // namespace lanternhop
