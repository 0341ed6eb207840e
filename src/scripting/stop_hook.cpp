// The stop check as a Lua count hook; the stop's address is kept in the state's
// registry.
#include "scripting/stop_hook.h"

#include <lauxlib.h>
#include <lua.h>

namespace lanternhop {
namespace {

// Its address is the registry key of the stop.
const char kStopKey = 0;

bool stop_raised(lua_State* state) {
  lua_pushlightuserdata(state, const_cast<char*>(&kStopKey));
  lua_rawget(state, LUA_REGISTRYINDEX);
  const auto* stop = static_cast<const StopSignal*>(lua_touserdata(state, -1));
  lua_pop(state, 1);
  return stop != nullptr && stop->raised();
}

// No C++ object of this frame is alive when the error is raised.
void check_stop(lua_State* state, lua_Debug*) {
  if (stop_raised(state)) luaL_error(state, "the program is stopping");
}

}  // namespace

void end_lua_code_at_stop(LuaState state, const StopSignal& stop) {
  lua_pushlightuserdata(state, const_cast<char*>(&kStopKey));
  lua_pushlightuserdata(state, const_cast<StopSignal*>(&stop));
  lua_rawset(state, LUA_REGISTRYINDEX);
  lua_sethook(state, &check_stop, LUA_MASKCOUNT, kStopCheckInstructions);
}

}  // namespace lanternhop
