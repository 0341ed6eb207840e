// Program functions as Lua values: a full userdata holding one function handle,
// with the per-state metatable "HostsideImportedFunction" whose `__call` and
// `__gc` route a call or a collection back into the program. Relies on the
// stack binding; errors are wrapped by push_lua_function (lua_function.h).
#pragma once

#include <cstddef>
#include <functional>

#include "scripting/lua_stack.h"

namespace lanternhop {

// Runs with the calling state, its Lua arguments in slots 1 to n. Returns how
// many values it pushed as results, or a negative count when it failed and the
// topmost value is the error message.
using ProgramFunction = std::function<int(LuaState)>;

// Pushes a new Lua value that runs `function` when a script calls it. The value
// gets a handle of its own that keeps the function alive until Lua collects the
// value (at the latest when the state closes). Raises LuaError when the stack is full.
void push_host_function(LuaState state, ProgramFunction function);

// The program side of a call, entered from the `__call` metamethod with the
// called value in slot 1: removes it and runs the function, returning its count.
// A slot that holds no value of ours, or one whose handle was released, gives -1
// with a message on top, and the metamethod raises it as a Lua error.
int host_method_call(LuaState state);

// The program side of `__gc`: releases the handle of the value in the top slot
// and returns 0; a value collected again after its release is left alone. A
// slot that holds no value of ours gives -1 with a message on top, raised as a
// Lua error by the metamethod.
int host_method_gc(LuaState state);

// Handles issued and not yet released, over all states. Thread-safe.
std::size_t live_function_handles();

}  // namespace lanternhop
