// The program-function wrapper and the table builders.
#include "scripting/lua_function.h"

#include <exception>
#include <functional>

#include "foundation/console_log.h"

namespace lanternhop {
namespace {

// Runs the function; a failure prints its console line and leaves its message on
// top, returning -1. Only the program's and the standard exception types are
// caught: Lua's own errors unwind through here untouched.
int run_wrapped(LuaState state, const ProgramFunction& function, const std::string& name) {
  std::string message;
  try {
    try {
      return function(state);
    } catch (const UserError& e) {
      log_plain("ERROR: Lua IOerror in " + name + ": " + e.message());
      message = "Hostside exception in " + name + " (" + e.message() + ")";
    }
  } catch (const std::exception& e) {
    // Also an error raised while the user error above was reported.
    std::string text = error_text(e);
    log_plain("ERROR: Lua error in " + name + ": " + text);
    message = "Hostside exception in " + name + ": " + text;
  }
  // The values the function pushed stay below the message; make room for it
  // even when they filled the stack.
  if (!lua::checkstack(state, 1)) lua::pop(state, 1);
  lua::pushtext(state, message);
  return -1;
}

void push_integer(LuaState state, std::int64_t value) { lua::pushinteger(state, value); }
void push_flag(LuaState state, bool value) { lua::pushboolean(state, value); }
void push_text(LuaState state, const std::string& text) { lua::pushtext(state, text); }
void push_bytes(LuaState state, const std::string& bytes) { lua::pushbytes(state, bytes); }

}  // namespace

void push_lua_function(LuaState state, ProgramFunction function, std::string name) {
  push_host_function(state, [function = std::move(function), name = std::move(name)](LuaState call_state) {
    return run_wrapped(call_state, function, name);
  });
}

void throw_lua_error(const std::string& text) { throw LanternhopException::Lua(text); }

void push_integer_table(LuaState state, const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs) {
  push_table(state, pairs, push_integer, push_integer);
}

void push_integer_flag_table(LuaState state, const std::vector<std::pair<std::int64_t, bool>>& pairs) {
  push_table(state, pairs, push_integer, push_flag);
}

void push_string_table(LuaState state, const std::vector<std::pair<std::string, std::string>>& pairs) {
  push_table(state, pairs, push_text, push_text);
}

void push_byte_string_table(LuaState state, const std::vector<std::pair<std::string, std::string>>& pairs) {
  push_table(state, pairs, push_bytes, push_bytes);
}

void push_string_array(LuaState state, const std::vector<std::string>& texts) {
  // A plain vector: clang 14 cannot compile libstdc++ 12's range views.
  std::vector<std::pair<std::int64_t, std::reference_wrapper<const std::string>>> numbered;
  numbered.reserve(texts.size());
  for (const std::string& text : texts) numbered.emplace_back(static_cast<std::int64_t>(numbered.size()) + 1, text);
  push_table(state, numbered, push_integer, push_text);
}

}  // namespace lanternhop
