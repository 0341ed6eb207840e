// The data-file conversion run.
#include "scripting/datafile_script.h"

#include "foundation/console_log.h"
#include "foundation/file_bytes.h"
#include "foundation/lanternhop_exception.h"
#include "scripting/batch_lua_state.h"
#include "scripting/lua_json.h"
#include "scripting/lua_xml.h"
#include "scripting/traceback_handler.h"

namespace lanternhop {

void run_datafile_script(const std::string& script) {
  BatchLuaState lua;
  lua.register_function("fromjson", fromjson);
  lua.register_function("tojson", tojson);
  lua.register_function("simplexmldata_to_table", simplexmldata_to_table);
  LuaState state = lua.get();
  install_traceback_handler(state);

  if (int loaded = lua::loadstring(state, script); loaded != 0) {
    log_plain("luadatafileload error!");
    log_plain("luadatafileload error, top = " + std::to_string(lua::gettop(state)));
    log_plain("luadatafileload error: " + failed_call_message(state, loaded));
    // Going on calls the message, a string, so the run fails below with Lua's
    // own type error and a traceback, as any other failed run does.
  }
  int status = lua::pcall(state, 0, lua::MULTRET, 1);
  if (status == 0) return;
  std::string message = report_failed_call(state, "luadatafile", status);
  lua.close();
  throw LanternhopException::Internal(message);
}

void run_update_datafiles_script() { run_datafile_script(read_file_bytes(kUpdateDatafilesScriptPath)); }

}  // namespace lanternhop
