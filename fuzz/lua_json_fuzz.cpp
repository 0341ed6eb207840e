// Any bytes through fromjson and then tojson of the result, in one real Lua
// state kept for every input: both either succeed or fail with a Lua error the
// script can catch, the stack is balanced afterwards, and a JSON text that
// tojson wrote reads back and writes again as itself (when it is plain ASCII:
// non-ASCII object keys are pushed as text and so grow on every round).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/console_log.h"
#include "scripting/lua_function.h"
#include "scripting/lua_json.h"
#include "scripting/lua_stack.h"

namespace {

using namespace lanternhop;

constexpr const char* kRoundTrip = R"lua(
return function(text)
  local ok, value = pcall(fromjson, text)
  if not ok then return end
  local written
  ok, written = pcall(tojson, value)
  if not ok then return end
  local again = tojson(fromjson(written))
  if not written:find("[\128-\255]") and again ~= written then
    error("written " .. written .. " then " .. again)
  end
end
)lua";

void discard_line(const std::string&) {}

LuaState make_state() {
  set_console_sink(discard_line);
  LuaState state = lua::newstate();
  lua::openlibs(state);
  push_lua_function(state, fromjson, "fromjson");
  lua::setglobal(state, "fromjson");
  push_lua_function(state, tojson, "tojson");
  lua::setglobal(state, "tojson");
  if (lua::loadstring(state, kRoundTrip) != 0 || lua::pcall(state, 0, 1, 0) != 0) std::abort();
  lua::setglobal(state, "round_trip");
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static LuaState state = make_state();
  lua::getglobal(state, "round_trip");
  lua::pushbytes(state, std::string(reinterpret_cast<const char*>(data), size));
  if (lua::pcall(state, 1, 0, 0) != 0) {
    if (lua::isstring(state, -1)) std::fprintf(stderr, "%s\n", tobytestring(state, -1).c_str());
    std::abort();
  }
  if (lua::gettop(state) != 0) std::abort();
  return 0;
}
