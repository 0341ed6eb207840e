// StackValue implementations, all through the stack binding.
#include "scripting/stack_value.h"

namespace lanternhop {

// Moves C++ values onto the Lua stack and copies them back off it. The pushes here reserve no
// stack space, so the caller makes room first. Each peek tests the slot's type before reading it
// and answers a mismatch with an empty optional; the slot stays on the stack.
void StackValue<std::string>::push_value(LuaState state, const std::string& value) { lua::pushtext(state, value); }

std::optional<std::string> StackValue<std::string>::peek_value(LuaState state, int index) {
  // Numbers pass this test too, and reading one rewrites the slot as a string, so a key must not
  // be peeked this way during a lua_next walk.
  if (!lua::isstring(state, index)) return std::nullopt;
  return tobytestring(state, index);
}

void StackValue<ByteString>::push_value(LuaState state, const ByteString& value) {
  lua::pushbytes(state, value.bytes);
}

std::optional<ByteString> StackValue<ByteString>::peek_value(LuaState state, int index) {
  if (!lua::isstring(state, index)) return std::nullopt;
  return ByteString{tobytestring(state, index)};
}

void StackValue<std::int64_t>::push_value(LuaState state, std::int64_t value) { lua::pushinteger(state, value); }

std::optional<std::int64_t> StackValue<std::int64_t>::peek_value(LuaState state, int index) {
  if (!lua::isnumber(state, index)) return std::nullopt;
  // A double holds integers exactly only up to 2^53: 9007199254740993 reads as 9007199254740992.
  double number = lua::tonumber(state, index);
  // Lua's own conversion turns such numbers into an arbitrary integer.
  if (!(number >= -0x1p63 && number < 0x1p63)) return std::nullopt;
  // The range check keeps this cast defined; it drops the fraction, so -2.7 gives -2.
  return static_cast<std::int64_t>(number);
}

void StackValue<double>::push_value(LuaState state, double value) { lua::pushnumber(state, value); }

std::optional<double> StackValue<double>::peek_value(LuaState state, int index) {
  if (!lua::isnumber(state, index)) return std::nullopt;
  return lua::tonumber(state, index);
}

void StackValue<bool>::push_value(LuaState state, bool value) { lua::pushboolean(state, value); }

std::optional<bool> StackValue<bool>::peek_value(LuaState state, int index) {
  // Without this test toboolean would read the number 0 as true.
  if (!lua::isboolean(state, index)) return std::nullopt;
  return lua::toboolean(state, index);
}

void StackValue<std::monostate>::push_value(LuaState state, std::monostate) { lua::pushnil(state); }

std::optional<std::monostate> StackValue<std::monostate>::peek_value(LuaState state, int index) {
  if (lua::type(state, index) != LuaValueType::TNIL) return std::nullopt;
  return std::monostate{};
}

void StackValue<void*>::push_value(LuaState state, void* value) { lua::pushlightuserdata(state, value); }

std::optional<void*> StackValue<void*>::peek_value(LuaState state, int index) {
  if (!lua::isuserdata(state, index)) return std::nullopt;
  // A full userdata's address is good only while Lua keeps that value alive.
  return lua::touserdata(state, index);
}

void StackValue<LuaCFunction>::push_value(LuaState state, LuaCFunction value) { lua::pushcfunction(state, value); }

std::optional<LuaCFunction> StackValue<LuaCFunction>::peek_value(LuaState state, int index) {
  if (!lua::iscfunction(state, index)) return std::nullopt;
  // A closure's upvalues are not carried along: pushing the result again gives the bare function.
  return lua::tocfunction(state, index);
}

}  // namespace lanternhop
