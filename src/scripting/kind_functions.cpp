// The per-kind functions of the request states.
#include "scripting/kind_functions.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "foundation/uri.h"
#include "game/api_access.h"
#include "game/state_store.h"
#include "scripting/lua_function.h"

namespace lanternhop {

int get_character_name(const RefType& ref, LuaState state) {
  std::string name = get_api_info(ref).apiName();
  ensure_stack_space(state, 1);
  lua::pushtext(state, name);
  return 1;
}

int reset_fight_state(const RefType& ref, LuaState) {
  reset_fight_values(ref);
  return 0;
}

std::int32_t sleep_length_microseconds(double seconds) {
  // nearbyint rounds in the default mode: to nearest, a tie to the even one.
  double count = std::nearbyint(seconds * 1000000.0);
  if (std::isnan(count)) return 0;
  if (count >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (count <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(count);
}

int lanternhopcore_sleep(const RefType& ref, LuaState state) {
  std::int32_t microseconds = sleep_length_microseconds(peek_param<double>(state, 1));
  // The program's stop ends the sleep: a bot then stops at once, not after it.
  if (microseconds > 0)
    ref.globalRefs.stopping.wait_until(std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds));
  return 0;
}

int lanternhopcore_splituri(const RefType&, LuaState state) {
  Uri uri = parse_uri_ref(peek_param<std::string>(state, 1));
  ensure_stack_space(state, 2);
  lua::pushtext(state, uri.path);
  lua::pushtext(state, uri.query);
  return 2;
}

}  // namespace lanternhop
