// Writing a file so that readers see either its old or its new content, never a
// part of the new one, and clearing away the temporary files of writes that were
// killed before their rename.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace lanternhop {

// Writes `text` and one line feed to `target`, one byte per character, through a
// new file "temp-file<n>.tmp" (mode 0600) in `temp_directory` that is synced and
// then renamed onto the target. `temp_directory` must lie on the target's file
// system. When the rename fails, prints the two WARNING lines, removes the
// temporary file and writes the target directly (UTF-8, not atomic). Every other
// failure raises std::system_error, with no temporary file left behind.
// Concurrent calls get distinct temporary files; for one target the last rename wins.
// Each call first removes the stale temporary files of `temp_directory`.
void write_file_atomically(const std::string& target, const std::string& temp_directory, const std::string& text);

// Removes the regular files named "temp-file<digits>.tmp" in `directory` whose
// writer is gone (killed, say). A writer at work, in this process or another,
// holds its temporary file locked from creation to rename, and such a file stays.
// Failures are ignored: what cannot be removed now is tried again next time.
void remove_stale_temp_files(const std::string& directory);

// Removes the regular files of `directory` whose name `isTemporary` accepts and
// that nobody holds locked (flock): the rule above for any temporary file whose
// writer holds it locked from its creation to its rename.
void remove_unlocked_files(const std::string& directory, const std::function<bool(std::string_view)>& isTemporary);

// For start-up, in the resources directory: removes the stale temporary files of
// the folders the program writes atomically into, the working directory
// (downloaded data files) and the state directory. Raises the errors of
// directory_for_kind.
void remove_stale_temp_files_at_start();

}  // namespace lanternhop
