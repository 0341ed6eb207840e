// The ascension-log parse run.
#include "scripting/logparse_script.h"

#include <optional>
#include <utility>

#include "foundation/console_log.h"
#include "foundation/file_bytes.h"
#include "foundation/json_writer.h"
#include "scripting/batch_lua_state.h"
#include "scripting/logparse_functions.h"
#include "scripting/lua_json.h"
#include "scripting/traceback_handler.h"

namespace lanternhop {

ParsedLog run_logparse_script(Database& db, const std::string& script, const Clock& clock) {
  // Declared before the state, so it outlives every call the state could still make while closing.
  std::optional<LogInfo> recorded;
  BatchLuaState lua;
  lua.register_function("fromjson", fromjson);
  lua.register_function("tojson", tojson);
  lua.register_function("get_log_lines", [&db](LuaState state) { return get_log_lines(db, state); });
  lua.register_function("get_line_text", [&db](LuaState state) { return get_line_text(db, state); });
  lua.register_function("get_line_allparams", [&db](LuaState state) { return get_line_allparams(db, state); });
  lua.register_function("set_log_info", [&recorded](LuaState state) { return set_log_info(recorded, state); });
  lua.register_function("get_url_path", get_url_path);
  Time t0 = clock.now();
  lua.register_function("time_to_number", [t0](LuaState state) { return time_to_number(t0, state); });
  LuaState state = lua.get();
  install_traceback_handler(state);

  // A chunk that does not compile leaves its message here, and calling that
  // string fails below like any other failed run.
  lua::loadstring(state, script);
  ParsedLog parsed;
  int status = lua::pcall(state, 0, lua::MULTRET, 1);
  if (status == 0) {
    JsonValue summary = lua_to_jsvalue(state);
    if (!summary.is_array() && !summary.is_object()) summary = JsonValue::Array{std::move(summary)};
    parsed.json = write_json(summary);
    log_plain("json length: " + std::to_string(parsed.json.size()));
  } else {
    report_failed_call(state, "lualog", status);
  }
  lua.close();
  parsed.info = std::move(recorded);
  return parsed;
}

ParsedLog run_parselog_script(const std::string& databasePath) {
  Database db = sqlite::open(databasePath);
  ParsedLog parsed = run_logparse_script(db, read_file_bytes(kParselogScriptPath));
  sqlite::close(db);
  return parsed;
}

}  // namespace lanternhop
