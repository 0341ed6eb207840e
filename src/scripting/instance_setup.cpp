// The set-up of request states.
#include "scripting/instance_setup.h"

#include <memory>

#include "foundation/console_log.h"
#include "foundation/file_bytes.h"
#include "foundation/timing_log.h"
#include "scripting/lua_api_registry.h"
#include "scripting/script_console.h"
#include "scripting/stop_hook.h"
#include "scripting/traceback_handler.h"

namespace lanternhop {
namespace {

struct CompiledScript {
  OwnedLuaState state;
  int status = 0;
};

}  // namespace

ScriptOutcome<OwnedLuaState> setup_lua_instance_api(ScriptRequestKind kind, const std::string& path,
                                                    const RefType& ref) {
  auto context = std::make_shared<RefType>(ref);
  // The map owns the state and the state's functions own this copy, so the copy
  // must not own the map too.
  context->otherRefs.sessionData.luaInstances = context->otherRefs.sessionData.luaInstances.seen_only();

  CompiledScript compiled = log_timing(ref, "setup lua: " + path, [&] {
    // The bytes go to the compiler as they stand: a UTF-8 script is compiled
    // exactly as written, whatever characters it holds.
    std::string code = read_file_bytes(path);
    OwnedLuaState state(lua::newstate());
    // A bot has no page in flight to finish: its script ends at once at the stop.
    if (kind == ScriptRequestKind::BOTSCRIPT) end_lua_code_at_stop(state.get(), context->globalRefs.stopping);
    lua::openlibs(state.get());
    // A bot's output is its result: with nowhere left to go, the run stops. A
    // proxy's scripts write for the player's eyes only, and it serves on.
    route_script_output_to_console(state.get(), kind == ScriptRequestKind::BOTSCRIPT
                                                    ? std::optional(ref.globalRefs.stopping)
                                                    : std::nullopt);
    register_lua_api(state.get(), context, kind);
    install_traceback_handler(state.get());
    int status = lua::loadstring(state.get(), code);
    return CompiledScript{std::move(state), status};
  });
  LuaState state = compiled.state.get();

  if (compiled.status != 0) {
    log_plain("luaload error!");
    log_plain("luaload error, top = " + std::to_string(lua::gettop(state)));
    std::string message = failed_call_message(state, compiled.status);
    log_plain("luaload error: " + message);
    return FailurePair{"error " + std::to_string(compiled.status) + " loading code (" + path + "):\n" + message, ""};
  }

  int status =
      log_timing(ref, "do lua loading code: " + path, [state] { return lua::pcall(state, 0, lua::MULTRET, 1); });
  if (status != 0) {
    log_plain("lualoadcall error!");
    log_plain("lualoadcall error, top = " + std::to_string(lua::gettop(state)));
    std::string message = failed_call_message(state, status);
    log_plain("lualoadcall error: " + message);
    const std::string failed = "error running loading code (" + path + "):\n" + message;
    if (!handler_ran(status)) return FailurePair{failed, ""};
    ensure_stack_space(state, 1);
    lua::getglobal(state, kDebugTracebackGlobal);
    std::string traceback = error_value_text(state, 3);
    log_plain("traceback: " + traceback);
    return FailurePair{failed, traceback};
  }

  // With no result the handler itself is the top value and is stored; the
  // request runs then report the script's missing results.
  lua::setglobal(state, kStoredFunctionGlobal);
  return std::move(compiled.state);
}

}  // namespace lanternhop
