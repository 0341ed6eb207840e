// The script functions every request state offers that belong to no library of
// their own: the player's status and inventory, an MD5 digest, the program's
// version, secret key and settings, timed calls, the player's autoload scripts and
// the switch that blocks page loads from Lua. Each takes the context of the state's
// set-up and the Lua state of the call and returns its result count; failures are
// raised for the error wrapper. Relies on the game layer's API access and the
// foundation's records.
#pragma once

#include "foundation/request_context.h"
#include "scripting/lua_stack.h"

namespace lanternhop {

// Lua () → {[item id] = count} of the current status's inventory. Waits for the status.
int get_inventory_counts(const RefType& ref, LuaState state);

// Lua () → the "status" member of the current status as a Lua value.
int get_status_info(const RefType& ref, LuaState state);

// Lua (text) → the MD5 digest of the string's bytes, 32 lowercase hex digits.
int lanternhop_md5(const RefType& ref, LuaState state);

// Lua () → the program's version text.
int get_current_lanternhop_version(const RefType& ref, LuaState state);

// Lua () → the process's shutdown secret key.
int get_shutdown_secret_key(const RefType& ref, LuaState state);

// Lua () → whether new sessions use one HTTP/1.0 connection per request, now.
int get_slow_http_setting(const RefType& ref, LuaState state);

// Lua (label, f) → every result of f(). The call is timed as "lua:" + label in the
// timing log, whether it fails or not; an error of f is raised as LuaError with
// its text (error_value_text; no traceback). The function called is the topmost
// argument.
int lanternhop_log_time_interval(const RefType& ref, LuaState state);

// Lua () → whether the state's context may read the script state.
int lanternhop_can_read_state(const RefType& ref, LuaState state);

// Lua () → whether the proxy listens on every interface.
int lanternhop_is_listening_publicly(const RefType& ref, LuaState state);

// Lua () → {"custom-autoload/<name>.lua", ...}, the directory listed on every call.
int list_custom_autoload_script_files(const RefType& ref, LuaState state);

// Lua (): blocks every page load from Lua, in every session, until the cache
// reset clears the switch. No results.
int block_lua_scripting(const RefType& ref, LuaState state);

}  // namespace lanternhop
