// How each value type the program exchanges with scripts moves onto and off the
// Lua stack: one StackValue implementation per type. Relies on the stack
// binding (lua_stack.h) and its text model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "scripting/lua_stack.h"

namespace lanternhop {

// Bytes that cross into Lua unchanged (page texts, reply bodies), as opposed to
// a text, which crosses as UTF-8.
struct ByteString {
  std::string bytes;
  bool operator==(const ByteString&) const = default;
};

// Each implementation offers:
//   push_value(state, value): pushes the value as one Lua value;
//   peek_value(state, index): a copy of the slot's value, or nothing when the
//     slot is absent or holds a Lua type the implementation does not accept;
//   value_type(): the Lua type the implementation stands for (informational).
// Only the types below have one.
template <class T>
struct StackValue;

// Text: pushed as UTF-8; read from a string or number slot one character per
// byte, without decoding (a number slot becomes a string slot).
template <>
struct StackValue<std::string> {
  static void push_value(LuaState state, const std::string& value);
  static std::optional<std::string> peek_value(LuaState state, int index);
  static constexpr LuaValueType value_type() { return LuaValueType::TSTRING; }
};

// Byte string: pushed and read as its bytes, zero bytes included.
template <>
struct StackValue<ByteString> {
  static void push_value(LuaState state, const ByteString& value);
  static std::optional<ByteString> peek_value(LuaState state, int index);
  static constexpr LuaValueType value_type() { return LuaValueType::TSTRING; }
};

// Integer: read from a number or numeric string, truncated toward zero; a
// number outside the 64-bit range (or NaN) gives nothing rather than a wrapped value.
template <>
struct StackValue<std::int64_t> {
  static void push_value(LuaState state, std::int64_t value);
  static std::optional<std::int64_t> peek_value(LuaState state, int index);
  static constexpr LuaValueType value_type() { return LuaValueType::TNUMBER; }
};

// Floating-point number: read from a number or numeric string.
template <>
struct StackValue<double> {
  static void push_value(LuaState state, double value);
  static std::optional<double> peek_value(LuaState state, int index);
  static constexpr LuaValueType value_type() { return LuaValueType::TNUMBER; }
};

// Boolean: read only from a Boolean slot (nil is not false).
template <>
struct StackValue<bool> {
  static void push_value(LuaState state, bool value);
  static std::optional<bool> peek_value(LuaState state, int index);
  static constexpr LuaValueType value_type() { return LuaValueType::TBOOLEAN; }
};

// No value: pushed as nil; read only from a nil slot (an absent slot gives nothing).
template <>
struct StackValue<std::monostate> {
  static void push_value(LuaState state, std::monostate value);
  static std::optional<std::monostate> peek_value(LuaState state, int index);
  static constexpr LuaValueType value_type() { return LuaValueType::TNIL; }
};

// Raw pointer: pushed as light userdata; read from full userdata (the address of
// its block) and light userdata.
template <>
struct StackValue<void*> {
  static void push_value(LuaState state, void* value);
  static std::optional<void*> peek_value(LuaState state, int index);
  static constexpr LuaValueType value_type() { return LuaValueType::TUSERDATA; }
};

// C function without upvalues; read only from C functions.
template <>
struct StackValue<LuaCFunction> {
  static void push_value(LuaState state, LuaCFunction value);
  static std::optional<LuaCFunction> peek_value(LuaState state, int index);
  static constexpr LuaValueType value_type() { return LuaValueType::TFUNCTION; }
};

template <class T>
void push_value(LuaState state, const T& value) {
  StackValue<T>::push_value(state, value);
}

template <class T>
std::optional<T> peek_value(LuaState state, int index) {
  return StackValue<T>::peek_value(state, index);
}

}  // namespace lanternhop
