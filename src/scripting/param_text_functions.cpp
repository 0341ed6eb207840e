// Parameter texts and URI queries as Lua tables.
#include "scripting/param_text_functions.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/text_form.h"
#include "foundation/uri.h"
#include "foundation/uri_query.h"
#include "scripting/lua_function.h"

namespace lanternhop {

// An empty pairs list still gives one result, an empty table, so a script can tell it from a text
// that could not be read, which gives none.
int parse_request_param_string(LuaState state) {
  std::string text = peek_param<std::string>(state, 1);
  auto pairs = read_maybe<std::vector<std::pair<std::string, std::string>>>(text);
  if (!pairs) return 0;
  // The array, a position, the pair's table, a field name and its value.
  ensure_stack_space(state, 5);
  lua::newtable(state);
  std::int64_t position = 0;
  for (const auto& [name, value] : *pairs) {
    lua::pushinteger(state, ++position);
    lua::newtable(state);
    lua::pushtext(state, "key");
    lua::pushbytes(state, name);
    lua::settable(state, -3);
    lua::pushtext(state, "value");
    lua::pushbytes(state, value);
    lua::settable(state, -3);
    // The first store fills the "value" field of the pair's table; this one puts that table into
    // the array at its position, leaving just the array on top for the next pair.
    lua::settable(state, -3);
  }
  return 1;
}

int lanternhopcore_decode_uri_query(LuaState state) {
  std::string text = peek_param<std::string>(state, 1);
  // Parsing comes before any push, so a text that is refused raises its error with the stack
  // untouched.
  std::optional<FormParams> params = uri_query_params(parse_uri_ref(text));
  if (!params) return 0;
  push_byte_string_table(state, *params);
  return 1;
}

}  // namespace lanternhop
