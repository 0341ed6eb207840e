// Ending a script's own Lua code at the program's stop: a loop that calls no
// program function would otherwise never notice it.
#pragma once

#include "foundation/stop_signal.h"
#include "scripting/lua_stack.h"

namespace lanternhop {

// How many Lua instructions may run between two looks at the stop.
inline constexpr int kStopCheckInstructions = 10000;

// From now on the state's Lua code, in every coroutine made after this call too,
// raises the Lua error "the program is stopping" once `stop` is raised, within
// kStopCheckInstructions instructions. A script may catch that error, but every
// further look raises it again. The state keeps a copy of `stop`.
void end_lua_code_at_stop(LuaState state, const StopSignal& stop);

}  // namespace lanternhop
