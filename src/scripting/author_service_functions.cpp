// Requests to the program author's web service on behalf of scripts.
#include "scripting/author_service_functions.h"

#include <cstdint>
#include <string>

#include "foundation/json_reader.h"
#include "foundation/outside_addresses.h"
#include "game/game_requests.h"
#include "scripting/lua_function.h"
#include "scripting/lua_json.h"

namespace lanternhop {

int lanternhop_list_ascension_logs(const RefType&, LuaState state) {
  std::int64_t player_id = peek_param<std::int64_t>(state, 1);
  std::string secret_key = peek_param<std::string>(state, 2);
  std::string reply =
      http_post_url(author_service_url(kAscensionLogServicePath),
                    {{"action", "list"}, {"playerid", std::to_string(player_id)}, {"secretkey", secret_key}});
  ensure_stack_space(state, 1);
  lua::pushtext(state, reply);
  return 1;
}

int get_latest_lanternhop_version(const RefType&, LuaState state) {
  std::string body = http_get_url(author_service_url(kLatestVersionPath));
  if (body.size() > kLatestVersionMaxLength) return 0;
  // The document must open at its first character; the reader itself would
  // accept white space before it.
  if (body.empty() || (body.front() != '{' && body.front() != '[')) return 0;
  JsonReadResult document = read_json_document(body);
  if (!document.value) return 0;
  push_jsvalue(state, *document.value);
  return 1;
}

}  // namespace lanternhop
