// State and chat-state functions for scripts, over the session's state store and
// the chat state files.
#include "scripting/state_functions.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "foundation/text_form.h"
#include "game/api_access.h"
#include "game/state_file.h"
#include "game/state_store.h"
#include "scripting/lua_function.h"
#include "scripting/stack_value.h"

namespace lanternhop {
namespace {

// "request" exists in the store but stays the program's own.
bool script_may_use(const std::string& set_name) {
  static constexpr std::array<const char*, 5> kScriptSets = {"character", "ascension", "day", "fight", "session"};
  return std::ranges::any_of(kScriptSets, [&](const char* name) { return set_name == name; });
}

void push_byte_array(LuaState state, const std::vector<std::string>& texts) {
  std::vector<std::pair<std::int64_t, std::string>> numbered;
  for (std::size_t i = 0; i < texts.size(); ++i) numbered.emplace_back(static_cast<std::int64_t>(i) + 1, texts[i]);
  push_table(
      state, numbered, [](LuaState s, std::int64_t key) { lua::pushinteger(s, key); },
      [](LuaState s, const std::string& bytes) { lua::pushbytes(s, bytes); });
}

std::string current_chat_state_file(const RefType& ref) { return chat_state_file_name(get_api_info(ref).apiName()); }

}  // namespace

int get_state(const RefType& ref, LuaState state) {
  std::string set_name = peek_param<std::string>(state, 1);
  std::string name = peek_param<std::string>(state, 2);
  if (!can_read_state(ref)) throw_lua_error("Error: Trying to get state \"" + name + "\" before state is available.");
  if (!script_may_use(set_name)) throw_lua_error("cannot read stateset " + show_string(set_name));
  std::optional<std::string> value = get_state_value(ref, set_name, name);
  if (!value) return 0;
  ensure_stack_space(state, 1);
  lua::pushbytes(state, *value);
  return 1;
}

int set_state(const RefType& ref, LuaState state) {
  std::string set_name = peek_param<std::string>(state, 1);
  std::string name = peek_param<std::string>(state, 2);
  if (!can_read_state(ref)) throw_lua_error("Error: Trying to set state \"" + name + "\" before state is available.");
  if (!script_may_use(set_name)) throw_lua_error("cannot write to stateset " + show_string(set_name));
  std::optional<std::string> current = get_state_value(ref, set_name, name);
  std::optional<std::string> wanted;
  if (!lua::isnoneornil(state, 3)) wanted = peek_param<std::string>(state, 3);
  // An unchanged value must not start a store of the state.
  if (wanted == current) return 0;
  if (wanted)
    set_state_value(ref, set_name, name, *wanted);
  else
    delete_state_value(ref, set_name, name);
  return 0;
}

int lanternhopcore_enumerate_state(const RefType& ref, LuaState state) {
  if (!can_read_state(ref)) throw_lua_error("Error: Trying to enumerate state before state is available.");
  auto listing = enumerate_state_keys(ref);
  ensure_stack_space(state, 2);
  lua::newtable(state);
  for (const auto& [set_name, keys] : listing) {
    // As bytes, so that a key read here finds its value through get_state.
    push_byte_array(state, keys);
    lua::setfield(state, -2, set_name);
  }
  return 1;
}

int get_chat_state(const RefType& ref, LuaState state) {
  std::string key = peek_param<std::string>(state, 1);
  StateSet map = read_state_file(current_chat_state_file(ref));
  auto found = map.find(key);
  ensure_stack_space(state, 1);
  // As bytes, so that the value comes back as set_chat_state was given it.
  lua::pushbytes(state, found == map.end() ? std::string() : found->second);
  return 1;
}

int set_chat_state(const RefType& ref, LuaState state) {
  std::string key = peek_param<std::string>(state, 1);
  std::string value = peek_param<std::string>(state, 2);
  // Under the file's lock: chat scripts of two sessions of one character may
  // change the file at the same moment.
  update_state_file(current_chat_state_file(ref), [&](StateSet& map) { map.insert_or_assign(key, value); });
  return 0;
}

}  // namespace lanternhop
