// A Lua state with the standard libraries for tests, closed when the object goes
// away; runs chunks the way a script runs, through the program's binding.
#pragma once

#include <cstddef>
#include <string>

#include "foundation/request_context.h"
#include "scripting/host_function.h"
#include "scripting/lua_stack.h"

namespace lanternhop::testing {

// Lua statements that ask a state for more than it may hold even for a moment in
// one allocation (a concatenation of many pieces), having taken only a few MiB before.
std::string beyond_memory_allowance();

class LuaTestState {
 public:
  // A state whose live data may reach `allowance` (see lua::newstate).
  explicit LuaTestState(std::size_t allowance = lua::kStateMemoryAllowance);
  ~LuaTestState();
  LuaTestState(const LuaTestState&) = delete;
  LuaTestState& operator=(const LuaTestState&) = delete;

  LuaState get() const { return state_; }
  // Closes the state now, running every finalizer; later calls do nothing.
  void close();

  // Runs the chunk in a protected call and gives its first result: a string or
  // number as its bytes, any other value as its type name, "" for none. The
  // stack is left as it was. A chunk that fails to compile or run raises
  // std::runtime_error with Lua's message.
  std::string run(const std::string& code);

  // Evaluates the comma-separated Lua expressions in a protected call and shows
  // their values: "a, b" for each value (strings quoted with %q, tables as
  // {1=x,key=y,["odd key"]=z} with keys in order), "(nothing)" for no value,
  // and "error: " + the message when the evaluation fails.
  std::string view(const std::string& expressions);

  // Makes `function` the global `name` through push_lua_function.
  void register_function(const std::string& name, ProgramFunction function);
  // Makes the script function `name`, bound to the context, the global `name`,
  // as the set-up of a request state binds it.
  void register_function(const std::string& name, int (*function)(const RefType&, LuaState), const RefType& ref);

 private:
  LuaState state_;
};

}  // namespace lanternhop::testing
