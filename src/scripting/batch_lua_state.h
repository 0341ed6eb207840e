// A Lua state made for one batch run (the data-file conversion, the log parse):
// the standard libraries open (script output routed to the console), a few
// program functions as globals, and the state closed when the run ends, on every
// road. Relies on the stack binding, the function wrapper and the traceback handler.
#pragma once

#include <string>

#include "scripting/host_function.h"
#include "scripting/lua_stack.h"

namespace lanternhop {

// Owns its state; not shared with any other thread or run.
class BatchLuaState {
 public:
  // A new state with the standard libraries opened.
  BatchLuaState();
  // Closes the state unless close() already did.
  ~BatchLuaState();
  BatchLuaState(const BatchLuaState&) = delete;
  BatchLuaState& operator=(const BatchLuaState&) = delete;

  LuaState get() const { return state_; }

  // Makes `function`, wrapped by push_lua_function under `name`, the global `name`.
  void register_function(const std::string& name, ProgramFunction function);

  // Closes the state now, running its finalizers; later calls do nothing.
  void close();

 private:
  LuaState state_;
};

// After a protected call that failed with `status`, whose handler is at index 1
// and whose error value is on top: prints label + " error!", label + " error, top
// = " + the stack top, label + " error: " + the message, and "traceback: " + the
// handler's traceback, and returns the message. A memory failure gives the
// out-of-memory message and no traceback line, since no handler ran. The message and
// the traceback are read by error_value_text, so any error value is reported.
std::string report_failed_call(LuaState state, const std::string& label, int status);

}  // namespace lanternhop
