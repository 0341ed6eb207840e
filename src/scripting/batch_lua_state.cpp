// The batch runs' own Lua state and their shared failure report.
#include "scripting/batch_lua_state.h"

#include <utility>

#include "foundation/console_log.h"
#include "scripting/lua_function.h"
#include "scripting/script_console.h"
#include "scripting/traceback_handler.h"

namespace lanternhop {

BatchLuaState::BatchLuaState() : state_(lua::newstate()) {
  lua::openlibs(state_);
  route_script_output_to_console(state_);
}

BatchLuaState::~BatchLuaState() { close(); }

void BatchLuaState::register_function(const std::string& name, ProgramFunction function) {
  push_lua_function(state_, std::move(function), name);
  lua::setglobal(state_, name);
}

void BatchLuaState::close() {
  if (state_ == nullptr) return;
  lua::close(std::exchange(state_, nullptr));
}

std::string report_failed_call(LuaState state, const std::string& label, int status) {
  log_plain(label + " error!");
  log_plain(label + " error, top = " + std::to_string(lua::gettop(state)));
  std::string message = failed_call_message(state, status);
  log_plain(label + " error: " + message);
  if (!handler_ran(status)) return message;
  lua::getglobal(state, kDebugTracebackGlobal);
  // The handler sits at 1 and the message at 2, so the traceback is at 3.
  log_plain("traceback: " + error_value_text(state, 3));
  return message;
}

}  // namespace lanternhop
