// The request states' own common functions, over the session's status and the
// process record.
#include "scripting/common_functions.h"

#include <cstdint>
#include <string>

#include "foundation/custom_autoload.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/md5_hex.h"
#include "foundation/program_version.h"
#include "foundation/timing_log.h"
#include "game/api_access.h"
#include "scripting/lua_function.h"
#include "scripting/lua_json.h"

namespace lanternhop {
namespace {

int push_boolean_result(LuaState state, bool value) {
  ensure_stack_space(state, 1);
  lua::pushboolean(state, value);
  return 1;
}

int push_text_result(LuaState state, const std::string& text) {
  ensure_stack_space(state, 1);
  lua::pushtext(state, text);
  return 1;
}

}  // namespace

int get_inventory_counts(const RefType& ref, LuaState state) {
  push_integer_table(state, api_inventory_counts(ref));
  return 1;
}

int get_status_info(const RefType& ref, LuaState state) {
  push_jsvalue(state, api_status_value(ref));
  return 1;
}

int lanternhop_md5(const RefType&, LuaState state) {
  return push_text_result(state, md5_hex(peek_param<std::string>(state, 1)));
}

int get_current_lanternhop_version(const RefType&, LuaState state) {
  return push_text_result(state, program_version());
}

int get_shutdown_secret_key(const RefType& ref, LuaState state) {
  return push_text_result(state, ref.globalRefs.secretKey);
}

int get_slow_http_setting(const RefType& ref, LuaState state) {
  return push_boolean_result(state, ref.globalRefs.useSlowHttp.get());
}

int lanternhop_log_time_interval(const RefType& ref, LuaState state) {
  std::string label = tostring(state, 1);
  lua::remove(state, 1);
  // Calling with nothing on the stack would call whatever lies below this frame.
  if (lua::gettop(state) == 0) throw_lua_error("Wrong parameter 2");
  // A protected call never lets a Lua error out, so the timing's own error path
  // never sees Lua's unwinding.
  int status = log_timing(ref, "lua:" + label, [state] { return lua::pcall(state, 0, lua::MULTRET, 0); });
  if (status != 0) throw_lua_error(error_value_text(state, -1));
  return lua::gettop(state);
}

int lanternhop_can_read_state(const RefType& ref, LuaState state) {
  return push_boolean_result(state, can_read_state(ref));
}

int lanternhop_is_listening_publicly(const RefType& ref, LuaState state) {
  return push_boolean_result(state, refListenPublic(ref));
}

int list_custom_autoload_script_files(const RefType&, LuaState state) {
  push_string_array(state, custom_autoload_scripts());
  return 1;
}

int block_lua_scripting(const RefType& ref, LuaState) {
  refLuaScriptingBlocked(ref).set(true);
  return 0;
}

}  // namespace lanternhop
