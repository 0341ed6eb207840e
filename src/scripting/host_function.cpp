// Function handles, the metatable of program-function values and the two
// metamethod trampolines. Relies on Lua's C API directly, as part of the binding.
#include "scripting/host_function.h"

#include <lauxlib.h>
#include <lua.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace lanternhop {
namespace {

using FunctionHandle = std::uint64_t;
// Written into a value's block once its handle is released; never issued.
constexpr FunctionHandle kReleased = 0;

constexpr const char* kMetatableName = "HostsideImportedFunction";

// The program functions that Lua values stand for, by handle. States on many
// threads issue and release handles at once. A call copies the function out, so
// the function outlives its handle when the value is collected during its own call.
class FunctionHandles {
 public:
  FunctionHandle issue(ProgramFunction function) {
    auto shared = std::make_shared<const ProgramFunction>(std::move(function));
    std::lock_guard lock(mutex_);
    FunctionHandle handle = next_++;
    functions_.emplace(handle, std::move(shared));
    return handle;
  }

  std::shared_ptr<const ProgramFunction> find(FunctionHandle handle) const {
    std::lock_guard lock(mutex_);
    auto it = functions_.find(handle);
    return it == functions_.end() ? nullptr : it->second;
  }

  // The released function, so that the caller frees it outside the lock; null
  // for a handle that is not live.
  std::shared_ptr<const ProgramFunction> release(FunctionHandle handle) {
    std::lock_guard lock(mutex_);
    auto it = functions_.find(handle);
    if (it == functions_.end()) return nullptr;
    std::shared_ptr<const ProgramFunction> released = std::move(it->second);
    functions_.erase(it);
    return released;
  }

  std::size_t live() const {
    std::lock_guard lock(mutex_);
    return functions_.size();
  }

 private:
  mutable std::mutex mutex_;
  FunctionHandle next_ = kReleased + 1;
  std::unordered_map<FunctionHandle, std::shared_ptr<const ProgramFunction>> functions_;
};

// Never destroyed: a state may still be closed while the process exits.
FunctionHandles& functionHandles = *new FunctionHandles;

// The handle block of the value at the absolute `index` when the value is one of
// ours: a full userdata of one handle's size carrying this state's metatable.
// A script can reach the metamethods and call them with anything, and the debug
// library can give any userdata this metatable.
unsigned char* handle_block(lua_State* state, int index) {
  if (index < 1 || lua_type(state, index) != LUA_TUSERDATA) return nullptr;
  if (lua_objlen(state, index) != sizeof(FunctionHandle)) return nullptr;
  if (lua_getmetatable(state, index) == 0) return nullptr;
  luaL_getmetatable(state, kMetatableName);
  bool ours = lua_rawequal(state, -1, -2) != 0;
  lua_pop(state, 2);
  return ours ? static_cast<unsigned char*>(lua_touserdata(state, index)) : nullptr;
}

FunctionHandle read_handle(const unsigned char* block) {
  FunctionHandle handle;
  std::memcpy(&handle, block, sizeof handle);
  return handle;
}

void write_handle(unsigned char* block, FunctionHandle handle) { std::memcpy(block, &handle, sizeof handle); }

int fail_with(lua_State* state, const char* message) {
  lua_pushstring(state, message);
  return -1;
}

// The metamethods raise a failure only here, where no C++ object of the call is
// left: a Lua error unwinds this frame as an exception.
int call_trampoline(lua_State* state) {
  int count = host_method_call(state);
  if (count < 0) return lua_error(state);
  return count;
}

int gc_trampoline(lua_State* state) {
  if (host_method_gc(state) < 0) return lua_error(state);
  return 0;
}

}  // namespace

void push_host_function(LuaState state, ProgramFunction function) {
  ensure_stack_space(state, 3);
  // The block holds no handle until the value is complete, so a Lua memory
  // error on the way leaves no handle behind.
  auto* block = static_cast<unsigned char*>(lua_newuserdata(state, sizeof(FunctionHandle)));
  write_handle(block, kReleased);
  if (luaL_newmetatable(state, kMetatableName) != 0) {
    lua_pushcfunction(state, &gc_trampoline);
    lua_setfield(state, -2, "__gc");
    lua_pushcfunction(state, &call_trampoline);
    lua_setfield(state, -2, "__call");
  }
  lua_setmetatable(state, -2);
  write_handle(block, functionHandles.issue(std::move(function)));
}

int host_method_call(LuaState state) {
  const unsigned char* block = handle_block(state, 1);
  if (block == nullptr) return fail_with(state, "not a program function value");
  FunctionHandle handle = read_handle(block);
  if (handle == kReleased) return fail_with(state, "program function called after its release");
  lua_remove(state, 1);
  std::shared_ptr<const ProgramFunction> function = functionHandles.find(handle);
  if (!function) return fail_with(state, "not a program function value");
  int count = (*function)(state);
  // Lua would take results from below the call's own slots.
  if (count > lua_gettop(state)) return fail_with(state, "program function returned more results than it pushed");
  return count;
}

int host_method_gc(LuaState state) {
  unsigned char* block = handle_block(state, lua_gettop(state));
  if (block == nullptr) return fail_with(state, "not a program function value");
  FunctionHandle handle = read_handle(block);
  if (handle == kReleased) return 0;
  if (!functionHandles.release(handle)) return fail_with(state, "not a program function value");
  write_handle(block, kReleased);
  return 0;
}

std::size_t live_function_handles() { return functionHandles.live(); }

}  // namespace lanternhop
