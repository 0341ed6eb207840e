// Writing a file so that readers see either its old or its new content, never a
// part of the new one.
#pragma once

#include <string>

namespace lanternhop {

// Writes `text` and one line feed to `target`, one byte per character, through a
// new file "temp-file<n>.tmp" (mode 0600) in `temp_directory` that is synced and
// then renamed onto the target. `temp_directory` must lie on the target's file
// system. When the rename fails, prints the two WARNING lines, removes the
// temporary file and writes the target directly (UTF-8, not atomic). Every other
// failure raises std::system_error, with no temporary file left behind.
// Concurrent calls get distinct temporary files; for one target the last rename wins.
void write_file_atomically(const std::string& target, const std::string& temp_directory, const std::string& text);

}  // namespace lanternhop
