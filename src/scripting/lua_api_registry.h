// Which program functions each kind of request state offers, in registration
// order, as data: the common set every state gets first, then the kind's own set.
// A function not in a kind's lists is an undefined global (nil) in its states.
// Relies on the error wrapper (push_lua_function) to make each one a Lua value.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "foundation/request_context.h"
#include "foundation/script_request_kind.h"
#include "scripting/lua_stack.h"

namespace lanternhop {

// A script function: the context of the state's set-up and the Lua state of the
// call; returns its result count and raises on failure.
using LuaApiFunction = int (*)(const RefType&, LuaState);

struct LuaApiEntry {
  const char* name;  // the Lua global
  LuaApiFunction function;
};

// The 21 functions of every request state, in registration order.
std::span<const LuaApiEntry> common_lua_functions();
// The kind's own functions, registered after the common ones, in order.
std::span<const LuaApiEntry> kind_lua_functions(ScriptRequestKind kind);

// Makes `function` the global `name`: every call runs it with `context` and the
// calling state, through the error wrapper under that name, with no timing.
void register_lua_function(LuaState state, const std::shared_ptr<const RefType>& context, const std::string& name,
                           LuaApiFunction function);

// Registers the common functions, then the kind's, with register_lua_function.
void register_lua_api(LuaState state, const std::shared_ptr<const RefType>& context, ScriptRequestKind kind);

}  // namespace lanternhop
