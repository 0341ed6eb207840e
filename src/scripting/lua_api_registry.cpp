// The registration tables of the request states.
#include "scripting/lua_api_registry.h"

#include <array>

#include "foundation/timing_log.h"
#include "scripting/author_service_functions.h"
#include "scripting/common_functions.h"
#include "scripting/game_lookup_functions.h"
#include "scripting/kind_functions.h"
#include "scripting/lua_function.h"
#include "scripting/lua_json.h"
#include "scripting/lua_xml.h"
#include "scripting/page_submission.h"
#include "scripting/param_text_functions.h"
#include "scripting/script_data_files.h"
#include "scripting/state_functions.h"

namespace lanternhop {
namespace {

// A library function that needs no context, in the shape of the others.
template <int (*F)(LuaState)>
int without_context(const RefType&, LuaState state) {
  // F is a template argument, not a captured value, so each use is an ordinary function whose
  // address fits the plain pointer type LuaApiFunction.
  return F(state);
}

// The size is written out by hand and must follow the list: one entry too many does not compile,
// while one too few leaves a last entry with a null name, from which registration cannot build a
// string.
constexpr std::array<LuaApiEntry, 21> kCommonFunctions = {{
    {"raw_make_href", raw_make_href},
    {"get_inventory_counts", get_inventory_counts},
    {"get_status_info", get_status_info},
    {"fromjson", without_context<fromjson>},
    {"tojson", without_context<tojson>},
    {"lanternhopcore_decode_uri_query", without_context<lanternhopcore_decode_uri_query>},
    {"lanternhop_md5", lanternhop_md5},
    {"lanternhop_list_ascension_logs", lanternhop_list_ascension_logs},
    {"simplexmldata_to_table", without_context<simplexmldata_to_table>},
    {"get_fallback_choicespoilers", without_context<get_fallback_choicespoilers>},
    {"get_pulverize_groups", without_context<get_pulverize_groups>},
    {"get_current_lanternhop_version", get_current_lanternhop_version},
    {"get_latest_lanternhop_version", get_latest_lanternhop_version},
    {"get_shutdown_secret_key", get_shutdown_secret_key},
    {"get_slow_http_setting", get_slow_http_setting},
    {"lanternhop_log_time_interval", lanternhop_log_time_interval},
    {"lanternhop_can_read_state", lanternhop_can_read_state},
    {"lanternhop_is_listening_publicly", lanternhop_is_listening_publicly},
    {"list_custom_autoload_script_files", list_custom_autoload_script_files},
    {"block_lua_scripting", block_lua_scripting},
    {"parse_request_param_string", without_context<parse_request_param_string>},
}};

// set_state and get_state are absent here, so chat scripts find those globals nil and have
// set_chat_state and get_chat_state in their place.
constexpr std::array<LuaApiEntry, 5> kChatFunctions = {{
    {"lanternhopcore_async_submit_page", lanternhopcore_async_submit_page},
    {"get_character_name", get_character_name},
    {"get_player_id", get_player_id},
    {"set_chat_state", set_chat_state},
    {"get_chat_state", get_chat_state},
}};

// The only kind without lanternhopcore_async_submit_page.
constexpr std::array<LuaApiEntry, 4> kProcessFunctions = {{
    {"set_state", set_state},
    {"get_state", get_state},
    {"reset_fight_state", reset_fight_state},
    {"get_api_itemid_info", get_api_itemid_info},
}};

// Offers lanternhopcore_enumerate_state but neither get_state nor set_state.
constexpr std::array<LuaApiEntry, 4> kBotScriptFunctions = {{
    {"get_api_itemid_info", get_api_itemid_info},
    {"lanternhopcore_enumerate_state", lanternhopcore_enumerate_state},
    {"lanternhopcore_async_submit_page", lanternhopcore_async_submit_page},
    {"lanternhopcore_sleep", lanternhopcore_sleep},
}};

// Repeats the four process functions and adds three more. The lists are independent, so a function
// added to one kind does not appear in another.
constexpr std::array<LuaApiEntry, 7> kBrowserRequestFunctions = {{
    {"set_state", set_state},
    {"get_state", get_state},
    {"reset_fight_state", reset_fight_state},
    {"get_api_itemid_info", get_api_itemid_info},
    {"lanternhopcore_enumerate_state", lanternhopcore_enumerate_state},
    {"lanternhopcore_async_submit_page", lanternhopcore_async_submit_page},
    {"lanternhopcore_splituri", lanternhopcore_splituri},
}};

}  // namespace

// The span views a constant array with static lifetime, so callers may keep it.
std::span<const LuaApiEntry> common_lua_functions() { return kCommonFunctions; }

std::span<const LuaApiEntry> kind_lua_functions(ScriptRequestKind kind) {
  // There is no default label, so a compiler that checks enum switches can point out a new kind
  // that has no case.
  switch (kind) {
    case ScriptRequestKind::CHAT: return kChatFunctions;
    case ScriptRequestKind::PROCESS: return kProcessFunctions;
    case ScriptRequestKind::BOTSCRIPT: return kBotScriptFunctions;
    case ScriptRequestKind::BROWSERREQUEST: return kBrowserRequestFunctions;
  }
  // Reached only by a value outside the four cases; such a state would get the common functions
  // alone.
  return {};
}

void register_lua_function(LuaState state, const std::shared_ptr<const RefType>& context, const std::string& name,
                           LuaApiFunction function) {
  // The closure holds its own copies of the shared pointer and the name, so the context lives at
  // least as long as the closure does and the caller's name may go away.
  push_lua_function(
      state,
      [context, name, function](LuaState call) {
        // Uses the state handed to the call and not the one registered with, because a call from a
        // coroutine arrives with that coroutine's own lua_State, where its arguments are.
        return log_timing_disabled(*context, name, [&] { return function(*context, call); });
      },
      name);
  // Takes the function off the stack, so registering leaves the stack as it was. A second
  // registration under the same name replaces the first.
  lua::setglobal(state, name);
}

void register_lua_api(LuaState state, const std::shared_ptr<const RefType>& context, ScriptRequestKind kind) {
  // The common set goes first, so a kind's entry of the same name would win. A CHAT state ends up
  // with 21 + 5 = 26 functions.
  for (const LuaApiEntry& entry : common_lua_functions())
    register_lua_function(state, context, entry.name, entry.function);
  for (const LuaApiEntry& entry : kind_lua_functions(kind))
    register_lua_function(state, context, entry.name, entry.function);
}

}  // namespace lanternhop
