// The message handler every protected script call uses: a Lua function that
// records the traceback of the failing call in a global and hands the error value
// on unchanged. Shared by the request states and the two batch runs. Relies on
// the stack binding and on the debug library being open in the state.
#pragma once

#include <string>

#include "scripting/lua_stack.h"

namespace lanternhop {

// Compiled once per state; run, it returns the handler. The handler stores
// debug.traceback("", 2) in kDebugTracebackGlobal and returns its argument.
inline constexpr const char* kTracebackChunk =
    "local dtb = debug.traceback; return function(e) lanternhop_debug_traceback = dtb(\"\", 2) return e end";

// The global the handler writes when a protected call fails.
inline constexpr const char* kDebugTracebackGlobal = "lanternhop_debug_traceback";

// Compiles and runs the traceback chunk without examining either status, leaving
// its one result at the stack top: on the empty stack of a fresh state that is
// the handler at index 1, which every later protected call names as its handler.
// A copy goes into the registry for push_traceback_handler.
void install_traceback_handler(LuaState state);

// The message of a protected call or compilation that failed with `status`, its
// error value on top: that value read by error_value_text, or for a memory failure
// the out-of-memory message. Never raises.
std::string failed_call_message(LuaState state, int status);

// Whether the handler ran for a call that failed with `status`. Lua runs none for
// a memory failure, so the traceback global then holds an older call's traceback,
// or nothing.
inline bool handler_ran(int status) { return status != lua::ERRMEM; }

// Pushes the installed handler (nil when none was installed): for a protected
// call made inside another one, whose frame cannot reach slot 1. Runs no
// metamethod and allocates nothing.
void push_traceback_handler(LuaState state);

}  // namespace lanternhop
