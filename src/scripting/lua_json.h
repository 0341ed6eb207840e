// Lua values to and from the program's JSON values, and the two script functions
// `fromjson` and `tojson` over them. Relies on the stack binding, the JSON
// module of the foundation (exact numbers, members in order, byte strings) and
// the argument reading of lua_function.h.
#pragma once

#include "foundation/json_value.h"
#include "scripting/lua_stack.h"

namespace lanternhop {

// Converts the value on top of the stack and pops it. nil, Booleans, numbers
// (their exact value) and strings (read by `tostring`) convert directly; a table
// whose element 1 is nil becomes an object with its members in ascending key
// order, any other table an array of its elements 1..n. Raises LuaError for a
// value of any other type (or no value), a key that does not fit the table's
// kind, an infinite or NaN number, a table that contains itself, and tables
// nested deeper than kMaxNestingDepth; the stack is then left unbalanced, as
// with any failure of a program function. A table reached through several keys
// is converted each time: a value larger than the state may still take (see
// lua::ensure_room) raises Lua's memory error.
JsonValue lua_to_jsvalue(LuaState state);

// Pushes the Lua form of the value: null as nil, numbers as the nearest double,
// strings as their bytes, arrays under the keys 1..n (a null element leaves a
// hole), objects under their keys pushed as text, a later repeated key winning.
// Raises LuaError for nesting deeper than kMaxNestingDepth or when the stack
// cannot grow; what was pushed so far stays on the stack then.
void push_jsvalue(LuaState state, const JsonValue& value);

// Script function: the compact JSON text of its last argument (1 result). A text
// longer than the state may still take raises Lua's memory error, as the value does.
int tojson(LuaState state);

// Script function: the Lua form of the JSON value in the text of argument 1 (1
// result). A text that is not one JSON value prints "DEBUG invalid JSON: " and
// the text, then raises LuaError "Invalid JSON".
int fromjson(LuaState state);

}  // namespace lanternhop
