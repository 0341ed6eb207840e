// The data files scripts read through the program (choice spoilers, pulverize
// groups): read afresh on every call and parsed in the value notation of the
// text form. Relies on text_form.h, the console log and the table builders.
#pragma once

#include <string>

#include "foundation/text_form.h"
#include "scripting/lua_stack.h"

namespace lanternhop {

// Paths relative to the working directory.
inline constexpr const char* kChoiceSpoilersPath = "cache/data/choice-spoilers";
inline constexpr const char* kPulverizeGroupsPath = "cache/data/pulverize-groups";

// The whole file, decoded from UTF-8. Raises std::system_error with the
// operating system's message when it cannot be read.
std::string read_data_file_text(const std::string& path);

// Prints the block "=== ERROR ===", "Error reading data file: " + path, the
// text, "=== ERROR ===", then raises InternalError "Failed to read data file: " + path.
[[noreturn]] void report_unreadable_data_file(const std::string& path, const std::string& text);

// The file's one value of type T (white space allowed before and between the
// tokens, one line feed after the value). Raises as the two functions above.
template <class T>
T read_data_file(const std::string& path) {
  std::string text = read_data_file_text(path);
  std::optional<T> value = read_maybe<T>(text);
  if (!value) report_unreadable_data_file(path, text);
  return std::move(*value);
}

// Script function: the table choice number -> array of spoiler texts (1
// result). Raises InternalError "Invalid choice spoiler, id: " + the entry's
// pairs list when an entry lacks "choice number" or "spoilers" or either does
// not read.
int get_fallback_choicespoilers(LuaState state);

// Script function: the array of groups {label = text, items = {[id] = true}} in
// file order (1 result).
int get_pulverize_groups(LuaState state);

}  // namespace lanternhop
