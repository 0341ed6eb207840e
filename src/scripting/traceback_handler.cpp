// The traceback handler's installation.
#include "scripting/traceback_handler.h"

namespace lanternhop {

namespace {

// Its address keys the handler's copy in the registry.
char handlerKey;

}  // namespace

void install_traceback_handler(LuaState state) {
  // The chunk is fixed text and the debug library is open, so neither step can
  // fail in a usable state; a memory failure leaves its message in the slot.
  lua::loadstring(state, kTracebackChunk);
  lua::pcall(state, 0, 1, 0);
  lua::pushlightuserdata(state, &handlerKey);
  lua::pushvalue(state, -2);
  lua::rawset(state, lua::REGISTRYINDEX);
}

std::string failed_call_message(LuaState state, int status) {
  return status == lua::ERRMEM ? lua::out_of_memory_message(state) : error_value_text(state, -1);
}

void push_traceback_handler(LuaState state) {
  lua::pushlightuserdata(state, &handlerKey);
  lua::rawget(state, lua::REGISTRYINDEX);
}

}  // namespace lanternhop
