// Data files for scripts: the file read, its error block, and the two tables.
#include "scripting/script_data_files.h"

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/console_log.h"
#include "foundation/file_bytes.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/utf8_text.h"
#include "scripting/lua_function.h"

namespace lanternhop {
namespace {

using SpoilerEntry = std::vector<std::pair<std::string, std::string>>;
using PulverizeGroup = std::pair<std::string, std::vector<std::int64_t>>;

// The text of the first pair named `name`.
const std::string* first_named(const SpoilerEntry& entry, const std::string& name) {
  // A linear search in file order, so the first of several equal names wins. The pointer refers
  // into the entry and is valid only while that entry lives.
  for (const auto& [key, value] : entry)
    if (key == name) return &value;
  return nullptr;
}

}  // namespace

std::string read_data_file_text(const std::string& path) { return decode_utf8(read_file_bytes(path)); }

// Never returns normally: the log block carries the path and the detail text, while the exception
// names the path alone.
void report_unreadable_data_file(const std::string& path, const std::string& text) {
  log_plain("=== ERROR ===");
  log_plain("Error reading data file: " + path);
  log_plain(text);
  log_plain("=== ERROR ===");
  throw LanternhopException::Internal("Failed to read data file: " + path);
}

// Keys the result by choice number instead of list position, so the numbers may have gaps, and a
// later entry with the same number replaces the earlier one.
int get_fallback_choicespoilers(LuaState state) {
  auto entries = read_data_file<std::vector<SpoilerEntry>>(kChoiceSpoilersPath);
  ensure_stack_space(state, 2);
  lua::newtable(state);
  int result = lua::gettop(state);
  for (const SpoilerEntry& entry : entries) {
    const std::string* number_text = first_named(entry, "choice number");
    const std::string* spoilers_text = first_named(entry, "spoilers");
    std::optional<std::int64_t> number;
    std::optional<std::vector<std::string>> spoilers;
    // Both optionals stay empty when either field is absent, so a missing field and an unreadable
    // one end in the same error below. One bad entry fails the whole call; it is not skipped.
    if (number_text && spoilers_text) {
      number = read_maybe<std::int64_t>(*number_text);
      spoilers = read_maybe<std::vector<std::string>>(*spoilers_text);
    }
    if (!number || !spoilers)
      throw LanternhopException::Internal("Invalid choice spoiler, id: " + show_pairs_list(entry));
    lua::pushinteger(state, *number);
    push_string_array(state, *spoilers);
    lua::settable(state, result);
  }
  return 1;
}

// Groups keep their file order at positions 1, 2 and so on. A group "a" with ids 3 and 7 gets the
// label "a" and, for its items, the pairs (3, true) and (7, true), so the ids serve as keys and
// not as list values.
int get_pulverize_groups(LuaState state) {
  auto groups = read_data_file<std::vector<PulverizeGroup>>(kPulverizeGroupsPath);
  // The result, a position, the group, a field name and its value.
  ensure_stack_space(state, 5);
  lua::newtable(state);
  std::int64_t position = 0;
  for (const auto& [label, item_ids] : groups) {
    lua::pushinteger(state, ++position);
    lua::newtable(state);
    lua::pushtext(state, "label");
    lua::pushtext(state, label);
    lua::settable(state, -3);
    lua::pushtext(state, "items");
    std::vector<std::pair<std::int64_t, bool>> flags;
    flags.reserve(item_ids.size());
    for (std::int64_t id : item_ids) flags.emplace_back(id, true);
    push_integer_flag_table(state, flags);
    lua::settable(state, -3);
    // The store before this one completes the group's "items" field; this one consumes the group
    // and its position, so the stack is back to the result table before the next group.
    lua::settable(state, -3);
  }
  return 1;
}

}  // namespace lanternhop
