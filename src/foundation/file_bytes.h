// Reading a whole file as bytes.
#pragma once

#include <optional>
#include <string>

namespace lanternhop {

// The file's bytes, unchanged. A failure to open or read it (a missing file
// included) raises std::system_error whose text starts "open " or "read " + path;
// a path holding a zero byte is refused, shown as its quoted text.
std::string read_file_bytes(const std::string& path);

// As read_file_bytes, but a file that does not exist gives nullopt.
std::optional<std::string> read_file_bytes_if_exists(const std::string& path);

}  // namespace lanternhop
