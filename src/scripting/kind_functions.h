// The script functions that only some request kinds offer and that belong to no
// library of their own: the character's name (chat), clearing the fight values
// (page and browser requests), sleeping (bot scripts) and splitting a URL
// (browser requests). Each takes the context of the state's set-up and the Lua
// state of the call and returns its result count; failures are raised for the
// error wrapper. Relies on the game layer's status and state store.
#pragma once

#include <cstdint>

#include "foundation/request_context.h"
#include "scripting/lua_stack.h"

namespace lanternhop {

// Lua () → the character name of the current status. Waits for the status.
int get_character_name(const RefType& ref, LuaState state);

// Lua (): removes every "fight." key of the day set. No results.
int reset_fight_state(const RefType& ref, LuaState state);

// The sleep for `seconds`, in microseconds: rounded to the nearest count, a tie
// to the even one, and clamped to the signed 32-bit range (about 35.8 minutes at
// most). NaN gives 0.
std::int32_t sleep_length_microseconds(double seconds);

// Lua (seconds): sleeps the calling thread for sleep_length_microseconds, or until
// the program's stop (the context's stopping) is raised; a count of 0 or less
// returns at once. No results. The instance stays locked meanwhile.
int lanternhopcore_sleep(const RefType& ref, LuaState state);

// Lua (url) → the path and the query ("?" and what follows, or "") of the URI
// reference; the fragment is dropped. Raises UriParseError for a text that is no
// URI reference.
int lanternhopcore_splituri(const RefType& ref, LuaState state);

}  // namespace lanternhop
