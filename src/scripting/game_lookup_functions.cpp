// Player and item look-ups for scripts, over the game layer's API access.
#include "scripting/game_lookup_functions.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "game/api_access.h"
#include "scripting/lua_function.h"
#include "scripting/lua_json.h"

namespace lanternhop {

int get_player_id(const RefType& ref, LuaState state) {
  std::string name = peek_param<std::string>(state, 1);
  std::optional<std::int64_t> id = whois_player_id(name, ref);
  // The test is for presence, not value: an id of 0 would still be pushed, while an absent one
  // leaves the script with nil on assignment.
  if (!id) return 0;
  ensure_stack_space(state, 1);
  lua::pushinteger(state, *id);
  return 1;
}

int get_api_itemid_info(const RefType& ref, LuaState state) {
  std::int64_t item = peek_param<std::int64_t>(state, 1);
  std::function<JsonValue()> wait = get_api_item_info(item, ref);
  push_lua_function(
      state,
      [wait](LuaState call) {
        // The result goes on the stack of `call`, which differs from `state` when a coroutine runs
        // the callback. `wait` is held by copy because the callback outlives this function's
        // frame.
        push_jsvalue(call, wait());
        return 1;
      },
      "get_api_itemid_info_callback");
  return 1;
}

}  // namespace lanternhop
