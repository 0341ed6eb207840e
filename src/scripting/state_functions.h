// Scripts' access to the session's script state (get_state, set_state,
// lanternhopcore_enumerate_state) and to the per-character chat state file
// (get_chat_state, set_chat_state). Each takes the request context and the Lua
// state of the call and returns its result count; failures are raised for the
// error wrapper. Relies on the state store and state files of the game layer.
#pragma once

#include "foundation/request_context.h"
#include "scripting/lua_stack.h"

namespace lanternhop {

// Lua (set, name) → the stored bytes, or no result when absent. The sets
// "character", "ascension", "day", "fight" and "session" only. LuaError before
// the context may read state.
int get_state(const RefType& ref, LuaState state);

// Lua (set, name, value or nil): stores the bytes, or removes the name for nil;
// a value equal to the stored one changes nothing and schedules no store. Sets
// and errors as get_state.
int set_state(const RefType& ref, LuaState state);

// Lua () → {request = {keys...}, session = ..., character = ..., ascension = ...,
// day = ...}, each array in ascending key order, keys as their bytes. LuaError
// before the context may read state.
int lanternhopcore_enumerate_state(const RefType& ref, LuaState state);

// Lua (key) → the value stored for the current character, "" when there is none.
// Reads the file on every call.
int get_chat_state(const RefType& ref, LuaState state);

// Lua (key, value): stores the pair in the current character's chat state file.
// Calls for one character are applied one after the other, so none is lost.
int set_chat_state(const RefType& ref, LuaState state);

}  // namespace lanternhop
