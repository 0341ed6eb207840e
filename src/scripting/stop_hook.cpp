// The stop check as a Lua count hook; the state's registry holds its own copy of
// the stop, so the check never outlives what it reads.
#include "scripting/stop_hook.h"

#include <lauxlib.h>
#include <lua.h>

#include <new>

namespace lanternhop {
namespace {

// Its address is the registry key of the stop.
const char kStopKey = 0;

int release_stop(lua_State* state) {
  static_cast<StopSignal*>(lua_touserdata(state, 1))->~StopSignal();
  return 0;
}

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
  void* memory = lua_newuserdata(state, sizeof(StopSignal));
  new (memory) StopSignal(stop);
  // A table of its own, so no script can reach it through a named metatable.
  lua_createtable(state, 0, 1);
  lua_pushcfunction(state, &release_stop);
  lua_setfield(state, -2, "__gc");
  lua_setmetatable(state, -2);
  lua_rawset(state, LUA_REGISTRYINDEX);
  lua_sethook(state, &check_stop, LUA_MASKCOUNT, kStopCheckInstructions);
}

}  // namespace lanternhop
