// Scripts' look-ups in the game: a player id by character name (get_player_id)
// and an item's description from the JSON interface (get_api_itemid_info). Each
// takes the request context and the Lua state of the call and returns its result
// count; failures are raised for the error wrapper. Relies on the game layer's
// API access and the JSON conversions.
#pragma once

#include "foundation/request_context.h"
#include "scripting/lua_stack.h"

namespace lanternhop {

// Lua (name) → the player id as an integer, or no result when the game names none.
// Waits for the game's answer.
int get_player_id(const RefType& ref, LuaState state);

// Lua (item id) → callback "get_api_itemid_info_callback". The request starts
// before the function returns; the callback waits for the answer and gives the
// item's JSON value (or raises the look-up's error), the same on every call.
int get_api_itemid_info(const RefType& ref, LuaState state);

}  // namespace lanternhop
