// The wrapper every script-callable program function passes through, and the
// small routines those functions share: reading an argument, raising a
// script-facing error, building a table from a list. Relies on the stack
// binding, StackValue and program-function values (host_function.h).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/lanternhop_exception.h"
#include "scripting/host_function.h"
#include "scripting/lua_stack.h"
#include "scripting/stack_value.h"

namespace lanternhop {

// Pushes a Lua value that runs `function` when a script calls it; nothing runs
// now. A failure of the function reaches the script as an ordinary Lua error and
// never as a C++ one: a UserError with message m prints
//   "ERROR: Lua IOerror in " + name + ": " + m
// and raises "Hostside exception in " + name + " (" + m + ")"; any other
// exception of the program or the standard library, with text t, prints
//   "ERROR: Lua error in " + name + ": " + t
// and raises "Hostside exception in " + name + ": " + t. A Lua error raised
// inside the function passes through unchanged.
void push_lua_function(LuaState state, ProgramFunction function, std::string name);

// Raises LuaError with the text, which scripts see after "Lua error: ".
[[noreturn]] void throw_lua_error(const std::string& text);

// Argument n of the running program function as a T (see StackValue); raises
// LuaError "Wrong parameter " + n when slot n is absent or not accepted.
template <class T>
T peek_param(LuaState state, int n) {
  std::optional<T> value = peek_value<T>(state, n);
  if (!value) throw_lua_error("Wrong parameter " + std::to_string(n));
  return std::move(*value);
}

// Pushes a new table holding each (key, value) of `pairs` in list order, pushed
// by the two pushers (each pushes one value); a later equal key replaces the
// earlier value.
template <class Pairs, class PushKey, class PushValue>
void push_table(LuaState state, const Pairs& pairs, PushKey push_key, PushValue push_value) {
  ensure_stack_space(state, 3);
  lua::newtable(state);
  for (const auto& [key, value] : pairs) {
    push_key(state, key);
    push_value(state, value);
    lua::settable(state, -3);
  }
}

// Integer keys to integer values.
void push_integer_table(LuaState state, const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs);
// Integer keys to Booleans.
void push_integer_flag_table(LuaState state, const std::vector<std::pair<std::int64_t, bool>>& pairs);
// Text keys to text values.
void push_string_table(LuaState state, const std::vector<std::pair<std::string, std::string>>& pairs);
// Byte-string keys to byte-string values, both pushed unchanged: for parameter
// names and values, which are the browser's bytes from end to end.
void push_byte_string_table(LuaState state, const std::vector<std::pair<std::string, std::string>>& pairs);
// The texts under the keys 1, 2, 3, ... in list order.
void push_string_array(LuaState state, const std::vector<std::string>& texts);

}  // namespace lanternhop
