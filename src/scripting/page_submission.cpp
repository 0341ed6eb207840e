// Page loads and links for scripts, over the context's request processor.
#include "scripting/page_submission.h"

#include "foundation/lanternhop_exception.h"
#include "foundation/troubleshooting_link.h"
#include "game/api_access.h"
#include "scripting/lua_function.h"
#include "scripting/script_runs.h"
#include "scripting/submit_target.h"

namespace lanternhop {
namespace {

std::string type_name_at(LuaState state, int index) { return lua_value_type_name(lua::type(state, index)); }

int absolute_index(LuaState state, int index) { return index > 0 ? index : lua::gettop(state) + index + 1; }

std::string* find_entry(std::vector<std::pair<std::string, std::string>>& pairs, const std::string& key) {
  for (auto& [k, v] : pairs)
    if (k == key) return &v;
  return nullptr;
}

// The memory one (name, value) pair of texts holds.
std::size_t pair_bytes(std::size_t name, std::size_t value) {
  return sizeof(std::pair<std::string, std::string>) + name + value;
}

// What table_to_string_pairs builds of the table at `index`, found without building it.
std::size_t string_pairs_bytes(LuaState state, int index) {
  index = absolute_index(state, index);
  ensure_stack_space(state, 2);
  std::size_t bytes = 0;
  lua::pushnil(state);
  while (lua::next(state, index)) {
    bytes += pair_bytes(lua::string_length(state, -2), lua::string_length(state, -1));
    lua::pop(state, 1);
  }
  return bytes;
}

// What a parameter list holds outside the Lua heap.
std::size_t params_bytes(const std::optional<FormParams>& params) {
  std::size_t bytes = 0;
  if (params)
    for (const auto& [name, value] : *params) bytes += pair_bytes(name.size(), value.size());
  return bytes;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> table_to_string_pairs(LuaState state, int index) {
  index = absolute_index(state, index);
  ensure_stack_space(state, 2);
  std::vector<std::pair<std::string, std::string>> pairs;
  lua::pushnil(state);
  while (lua::next(state, index)) {
    // Only real strings: reading a number key as text would change it in place
    // and break the iteration.
    if (lua::type(state, -2) != LuaValueType::TSTRING || lua::type(state, -1) != LuaValueType::TSTRING) {
      std::string types = "(" + type_name_at(state, -2) + "," + type_name_at(state, -1) + ")";
      lua::pop(state, 2);
      throw_lua_error("Table keys/values are not strings: " + types);
    }
    pairs.emplace_back(tostring(state, -2), tobytestring(state, -1));
    lua::pop(state, 1);
  }
  return pairs;
}

std::optional<FormParams> read_params_table(LuaState state, int n) {
  if (lua::isnoneornil(state, n)) return std::nullopt;
  if (!lua::istable(state, n))
    throw_lua_error("ERROR: param " + std::to_string(n) + " not a table parameter (" + type_name_at(state, n) + ")");
  ensure_stack_space(state, 1);
  FormParams params;
  // Elements may refer to one string any number of times, and each reference is a
  // copy outside the Lua heap: the list counts against what the state may take.
  std::size_t built = 0;
  std::size_t room = 0;
  for (std::int64_t i = 1;; ++i) {
    lua::pushinteger(state, i);
    lua::rawget(state, n);
    if (lua::isnoneornil(state, -1)) {
      lua::pop(state, 1);
      return params;
    }
    if (!lua::istable(state, -1)) {
      lua::pop(state, 1);
      throw_lua_error("Wrong types for params table");
    }
    built += string_pairs_bytes(state, -1);
    if (built > room) room = lua::ensure_room(state, built);
    auto entries = table_to_string_pairs(state, -1);
    lua::pop(state, 1);
    std::string* key = find_entry(entries, "key");
    std::string* value = find_entry(entries, "value");
    if (!key || !value) throw_lua_error("key or value missing from param table");
    params.emplace_back(std::move(*key), std::move(*value));
  }
}

int page_loading_blocked(const RefType& ref, LuaState state) {
  std::string pwd = get_api_info(ref).apiPwd();
  ensure_stack_space(state, 2);
  lua::pushtext(state,
                "<html><body><tt style=\"color: darkorange\">Page loading blocked.</tt><br><br>"
                "<a href=\"/custom-clear-lua-script-cache?pwd=" +
                    pwd + "\" style=\"color: green\">Reset</a></body></html>");
  lua::pushtext(state, kPageLoadingBlockedUrl);
  return 2;
}

int push_processed_result(LuaState state, const ProcessedResult& result) {
  ensure_stack_space(state, 3);
  if (result.ok()) {
    lua::pushbytes(state, result.page);
    lua::pushtext(state, uri_to_string(result.uri));
    return 2;
  }
  lua::pushnil(state);
  lua::pushbytes(state, result.page + kTroubleshootingLink);
  lua::pushtext(state, uri_to_string(result.uri));
  return 3;
}

int lanternhopcore_async_submit_page(const RefType& ref, LuaState state) {
  if (refLuaScriptingBlocked(ref).get()) {
    push_lua_function(state, [ref](LuaState call) { return page_loading_blocked(ref, call); },
                      "async_submit_page_callback");
    return 1;
  }
  if (lua::gettop(state) < 2) throw_lua_error("Not enough parameters to async_submit_page");
  std::string method = peek_param<std::string>(state, 1);
  std::string url = peek_param<std::string>(state, 2);
  std::optional<FormParams> params = read_params_table(state, 3);
  // The GET link, or the POST form that the request is sent with, is built from
  // the list, which is still held meanwhile.
  lua::ensure_room(state, params_bytes(params) + href_length_bound(url, params));
  SubmitTarget target = check_submit(method, url, std::move(params));
  auto wait = refProcessRequest(ref)(ref, parse_uri_ref(target.target), std::move(target.params));
  push_lua_function(
      state,
      [wait](LuaState call) {
        std::shared_ptr<ProcessedResult> result = wait();
        if (!result) throw LanternhopException::Internal("the request processor gave no result");
        // The callback keeps the page for a second call, out of the collector's sight.
        note_held_outside_heap(result->page.size());
        return push_processed_result(call, *result);
      },
      "async_submit_page_callback");
  return 1;
}

int raw_make_href(const RefType&, LuaState state) {
  std::string url = peek_param<std::string>(state, 1);
  std::optional<FormParams> params = read_params_table(state, 2);
  lua::ensure_room(state, params_bytes(params) + href_length_bound(url, params));
  std::string href = make_href_text(url, params);
  ensure_stack_space(state, 1);
  lua::pushtext(state, href);
  return 1;
}

}  // namespace lanternhop
