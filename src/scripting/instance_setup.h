// Preparing one request state: a new interpreter with the standard libraries
// (script output routed to the console; a bot script's Lua code ending at the
// program's stop), the program functions of its kind, the
// traceback handler at stack index 1, and the script's request function, which
// its main chunk returns, stored in a global. Relies on the registration tables,
// the traceback handler and the timing log.
#pragma once

#include <string>

#include "foundation/request_context.h"
#include "foundation/script_request_kind.h"
#include "scripting/lua_instance.h"
#include "scripting/script_outcome.h"

namespace lanternhop {

// The global that holds the request function of a prepared state.
inline constexpr const char* kStoredFunctionGlobal = "lanternhop_stored_wrapped_function";

// Prepares a state for scripts of `kind` from the script file at `path` (relative
// to the working directory). Every registered function runs, for the life of the
// state, with a copy of `ref` (whose state flag the cache key makes that of every
// request the state serves); the copy does not hold the session's instance map,
// which will hold the state. A BOTSCRIPT state's output, once nothing can take it,
// raises the program's stop (`stopping`; route_script_output_to_console). On
// success the stack holds the handler at index 1 and, above it, any extra results
// of the main chunk.
//
// A script that does not compile prints three "luaload" lines and gives
// ("error <code> loading code (<path>):\n<Lua's message>", ""); one whose main
// chunk fails prints the "lualoadcall" and "traceback: " lines and gives
// ("error running loading code (<path>):\n<message>", <traceback>); one that runs
// out of memory gives the out-of-memory message and no traceback (no handler
// ran), without the "traceback: " line. Any error value and traceback is read by
// error_value_text. The state of a failed set-up is closed. Raised, not returned:
// an unreadable script file.
// Timed as "setup lua: " + path (reading to compiling) and "do lua loading code: "
// + path (the main chunk).
ScriptOutcome<OwnedLuaState> setup_lua_instance_api(ScriptRequestKind kind, const std::string& path,
                                                    const RefType& ref);

}  // namespace lanternhop
