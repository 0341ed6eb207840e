#include "support/lua_test_state.h"

#include <stdexcept>

#include "scripting/lua_function.h"

namespace lanternhop::testing {

LuaTestState::LuaTestState() : state_(lua::newstate()) { lua::openlibs(state_); }

LuaTestState::~LuaTestState() { close(); }

void LuaTestState::close() {
  if (state_ == nullptr) return;
  lua::close(state_);
  state_ = nullptr;
}

std::string LuaTestState::run(const std::string& code) {
  int base = lua::gettop(state_);
  int status = lua::loadstring(state_, code);
  if (status == 0) status = lua::pcall(state_, 0, lua::MULTRET, 0);
  std::string result;
  if (status == 0 && lua::gettop(state_) > base)
    result = lua::isstring(state_, base + 1) ? tobytestring(state_, base + 1)
                                              : lua_value_type_name(lua::type(state_, base + 1));
  std::string message = status == 0 ? "" : lua::isstring(state_, -1) ? tobytestring(state_, -1) : "(no message)";
  lua::pop(state_, lua::gettop(state_) - base);
  if (status != 0) throw std::runtime_error(message);
  return result;
}

void LuaTestState::register_function(const std::string& name, ProgramFunction function) {
  push_lua_function(state_, std::move(function), name);
  lua::setglobal(state_, name);
}

void LuaTestState::register_function(const std::string& name, int (*function)(const RefType&, LuaState),
                                     const RefType& ref) {
  register_function(name, [function, ref](LuaState state) { return function(ref, state); });
}

}  // namespace lanternhop::testing
