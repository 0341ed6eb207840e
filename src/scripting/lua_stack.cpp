// The stack binding over Lua's C API; relies on the UTF-8 text conversions of
// the foundation and on LanternhopException and UserError for its failures.
#include "scripting/lua_stack.h"

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <type_traits>

#include "foundation/lanternhop_exception.h"
#include "foundation/utf8_text.h"

namespace lanternhop {

static_assert(std::is_same_v<LuaCFunction, lua_CFunction>);
static_assert(lua::REGISTRYINDEX == LUA_REGISTRYINDEX);
static_assert(lua::GLOBALSINDEX == LUA_GLOBALSINDEX);
static_assert(lua::MULTRET == LUA_MULTRET);
static_assert(lua::ERRMEM == LUA_ERRMEM);
static_assert(sizeof(lua_Integer) == sizeof(std::int64_t));

namespace {

// Lua calls this for an error outside every protected call; returning would end
// the process, so the error leaves as a program error instead. No protected
// call is active, so no Lua frame is waiting to catch it.
int raise_panic(lua_State* state) {
  std::string message = "error object is not a string";
  if (lua_type(state, -1) == LUA_TSTRING) {
    std::size_t length = 0;
    const char* bytes = lua_tolstring(state, -1, &length);
    message.assign(bytes, length);
  }
  lua_settop(state, 0);
  throw LanternhopException::Lua("unprotected error in call to Lua API (" + message + ")");
}

// A thread's own hook, put back once the refusal's hook has run on it.
struct ThreadHook {
  lua_Hook hook;
  int mask;
  int count;
};

// The memory one state holds and may hold; used only by whoever uses the state.
struct MemoryAllowance {
  std::size_t limit = 0;
  std::size_t ceiling = 0;  // memory_ceiling(limit)
  std::size_t held = 0;     // above the ceiling only by the sentinel
  bool exhausted = false;
  bool makingSentinel = false;
  std::uint64_t refusals = 0;
  // The last collection found more live data than the limit, and the number of
  // refusals then: a refusal since has told the script already.
  bool overLimit = false;
  std::uint64_t refusalsAtCollection = 0;
  bool closing = false;
  int pause = LUAI_GCPAUSE;  // the collector's pause as last set here
  std::map<lua_State*, ThreadHook> hooksToRestore;
  // The hook replaced last: a coroutine made while the refusal's hook stood in for
  // it took that one over from its maker, and gets this one back.
  ThreadHook lastReplaced{nullptr, 0, 0};
};

MemoryAllowance& allowance_of(lua_State* state) {
  void* allowance = nullptr;
  lua_getallocf(state, &allowance);
  return *static_cast<MemoryAllowance*>(allowance);
}

// Lua's allocator with the allowance. A block that shrinks or goes always
// succeeds, as Lua requires (lua_close frees everything through here). Lua 5.1
// passes an old size of 0 with a new block.
void* allot(void* allowance_pointer, void* block, std::size_t old_size, std::size_t new_size) {
  auto& allowance = *static_cast<MemoryAllowance*>(allowance_pointer);
  if (new_size == 0) {
    std::free(block);
    allowance.held -= old_size;
    return nullptr;
  }
  const std::size_t room = allowance.held < allowance.ceiling ? allowance.ceiling - allowance.held : 0;
  if (new_size > old_size && new_size - old_size > room && !allowance.makingSentinel) {
    allowance.exhausted = true;
    ++allowance.refusals;
    return nullptr;
  }
  void* moved = std::realloc(block, new_size);
  if (moved == nullptr) {
    if (new_size > old_size) return nullptr;
    // The old block is large enough for what Lua now keeps in it.
    moved = block;
  }
  allowance.held = allowance.held - old_size + new_size;
  return moved;
}

// Lua raises its memory error (ERRMEM, no message handler run) only for a refused
// allocation, so one is asked for that is larger than the ceiling: refused for its
// size, it cannot be taken instead by a finalizer that the collector runs on the way.
[[noreturn]] void raise_memory_error(lua_State* state) {
  MemoryAllowance& allowance = allowance_of(state);
  allowance.exhausted = true;
  for (;;) {
    if (lua_checkstack(state, 1) == 0) lua_pop(state, 1);
    lua_newuserdata(state, allowance.ceiling);
    lua_pop(state, 1);
  }
}

// Lua 5.1 never collects before it refuses an allocation, and its pause, a ratio
// set once, lets a state that grew hold many times its live data in garbage. So
// each collection ends by finalizing a sentinel value, which makes the next one
// and sets the pause from what this collection kept. With no limit to the work of
// a step, every collection is whole and starts at Lua's next check (an allocation
// of the script or a C function), so only what is made between two checks comes
// on top of the pace.
constexpr const char* kSentinelMetatable = "lanternhop collection pace";

// Its few bytes are never refused: without a sentinel no collection would be made
// again, and the finalizer that makes it must raise nothing.
void make_sentinel(lua_State* state) {
  MemoryAllowance& allowance = allowance_of(state);
  allowance.makingSentinel = true;
  lua_newuserdata(state, 0);
  allowance.makingSentinel = false;
  luaL_getmetatable(state, kSentinelMetatable);
  lua_setmetatable(state, -2);
  lua_pop(state, 1);
}

// Runs at the thread's next instruction of script code, where Lua never is inside a
// finalizer, once a collection found more live data than the limit. Puts the
// thread's own hook back first, then tells the script by a memory error, unless a
// refused allocation told it already.
void on_script_code(lua_State* state, lua_Debug*) {
  MemoryAllowance& allowance = allowance_of(state);
  auto own = allowance.hooksToRestore.find(state);
  const ThreadHook restored = own != allowance.hooksToRestore.end() ? own->second : allowance.lastReplaced;
  if (own != allowance.hooksToRestore.end()) allowance.hooksToRestore.erase(own);
  lua_sethook(state, restored.hook, restored.mask, restored.count);
  if (allowance.overLimit && allowance.refusals == allowance.refusalsAtCollection) raise_memory_error(state);
}

void watch_script_code(lua_State* state) {
  MemoryAllowance& allowance = allowance_of(state);
  if (lua_gethook(state) == &on_script_code) return;
  allowance.lastReplaced = ThreadHook{lua_gethook(state), lua_gethookmask(state), lua_gethookcount(state)};
  allowance.hooksToRestore[state] = allowance.lastReplaced;
  lua_sethook(state, &on_script_code, LUA_MASKCOUNT, 1);
}

// The sentinel's finalizer: the next collection starts at twice what this one kept,
// at least at the floor and at most halfway from the allowance to the ceiling,
// unless the script chose a pause of its own. The upper bound lets a state whose
// live data nears the allowance still make an eighth of it between two
// collections, where collecting at the allowance itself would collect everything
// again at nearly every allocation. Live data past the allowance fails the script
// at its next instruction, and the next collection starts halfway from it to the
// ceiling: a script that caught the error has room to let go of what it holds, and
// a C function that goes on allocating meanwhile meets few collections.
int pace_collection(lua_State* state) {
  if (lua_type(state, 1) != LUA_TUSERDATA || lua_getmetatable(state, 1) == 0) return 0;
  luaL_getmetatable(state, kSentinelMetatable);
  if (lua_rawequal(state, -1, -2) == 0) return 0;
  make_sentinel(state);
  MemoryAllowance& allowance = allowance_of(state);
  if (allowance.closing) return 0;
  const std::size_t kept = std::max<std::size_t>(lua::memory_in_use(state), 1);
  const std::size_t most = allowance.limit + (allowance.ceiling - allowance.limit) / 2;
  const std::size_t floor = std::min(lua::kCollectionFloorBytes, allowance.limit);
  const std::size_t next = kept > allowance.limit ? kept + (allowance.ceiling - std::min(kept, allowance.ceiling)) / 2
                                                  : std::min(std::max(2 * kept, floor), most);
  const int pause = static_cast<int>(std::clamp<std::size_t>(next * 100 / kept, 100, 100000));
  const int previous = lua_gc(state, LUA_GCSETPAUSE, pause);
  if (previous == allowance.pause)
    allowance.pause = pause;
  else
    lua_gc(state, LUA_GCSETPAUSE, previous);
  // A memory error raised here would skip Lua 5.1's restoring of the collection
  // threshold after a finalizer, and no collection would start again.
  allowance.overLimit = kept > allowance.limit;
  allowance.refusalsAtCollection = allowance.refusals;
  if (allowance.overLimit) {
    allowance.exhausted = true;
    watch_script_code(state);
  }
  return 0;
}

// Called in a protected call with a value at 1: what its __tostring gives, or nothing.
int call_tostring_metamethod(lua_State* state) { return luaL_callmeta(state, 1, "__tostring") != 0 ? 1 : 0; }

// Its address keys the registry's copy of call_tostring_metamethod, made with the
// state, so that reading an error value needs no allocation outside a protected call.
char tostringCallerKey;

}  // namespace

LuaValueType lua_value_type_of_code(int code) {
  if (code < LUA_TNONE || code > LUA_TTHREAD) return LuaValueType::T_ENUMERROR;
  return static_cast<LuaValueType>(code);
}

std::string lua_value_type_name(LuaValueType type) {
  switch (type) {
    case LuaValueType::TNONE: return "TNONE";
    case LuaValueType::TNIL: return "TNIL";
    case LuaValueType::TBOOLEAN: return "TBOOLEAN";
    case LuaValueType::TLIGHTUSERDATA: return "TLIGHTUSERDATA";
    case LuaValueType::TNUMBER: return "TNUMBER";
    case LuaValueType::TSTRING: return "TSTRING";
    case LuaValueType::TTABLE: return "TTABLE";
    case LuaValueType::TFUNCTION: return "TFUNCTION";
    case LuaValueType::TUSERDATA: return "TUSERDATA";
    case LuaValueType::TTHREAD: return "TTHREAD";
    case LuaValueType::T_ENUMERROR: break;
  }
  return "T_ENUMERROR";
}

namespace lua {

LuaState newstate(std::size_t allowance) {
  auto record = std::make_unique<MemoryAllowance>();
  record->limit = allowance;
  record->ceiling = memory_ceiling(allowance);
  lua_State* state = lua_newstate(&allot, record.get());
  if (state == nullptr) throw std::bad_alloc();
  record.release();
  lua_atpanic(state, &raise_panic);
  // Steps with no limit to their work: every collection is whole.
  lua_gc(state, LUA_GCSETSTEPMUL, 0);
  luaL_newmetatable(state, kSentinelMetatable);
  lua_pushcfunction(state, &pace_collection);
  lua_setfield(state, -2, "__gc");
  lua_pop(state, 1);
  make_sentinel(state);
  lua_pushlightuserdata(state, &tostringCallerKey);
  lua_pushcfunction(state, &call_tostring_metamethod);
  lua_rawset(state, LUA_REGISTRYINDEX);
  return state;
}

void openlibs(LuaState state) { luaL_openlibs(state); }

void close(LuaState state) {
  std::unique_ptr<MemoryAllowance> allowance(&allowance_of(state));
  allowance->closing = true;
  lua_close(state);
}

bool allowance_exhausted(LuaState state) { return allowance_of(state).exhausted; }

std::string out_of_memory_message(LuaState state) {
  return "the script ran out of memory (a script may hold " + std::to_string(allowance_of(state).limit >> 20) +
         " MiB)";
}

int loadstring(LuaState state, const std::string& chunk) {
  return luaL_loadbuffer(state, chunk.data(), chunk.size(), chunk.c_str());
}

int pcall(LuaState state, int argument_count, int result_count, int handler_index) {
  return lua_pcall(state, argument_count, result_count, handler_index);
}

int cpcall(LuaState state, LuaCFunction function, void* userdata) { return lua_cpcall(state, function, userdata); }

std::size_t memory_in_use(LuaState state) {
  return static_cast<std::size_t>(lua_gc(state, LUA_GCCOUNT, 0)) * 1024 +
         static_cast<std::size_t>(lua_gc(state, LUA_GCCOUNTB, 0));
}

void collect_garbage(LuaState state) { lua_gc(state, LUA_GCCOLLECT, 0); }

std::size_t ensure_room(LuaState state, std::size_t bytes) {
  const MemoryAllowance& allowance = allowance_of(state);
  auto room = [&] { return allowance.held < allowance.limit ? allowance.limit - allowance.held : 0; };
  if (room() >= bytes) return room();
  collect_garbage(state);
  if (room() < bytes) raise_memory_error(state);
  return room();
}

int gettop(LuaState state) { return lua_gettop(state); }
void pop(LuaState state, int n) { lua_settop(state, -n - 1); }
void remove(LuaState state, int index) { lua_remove(state, index); }
bool checkstack(LuaState state, int extra) { return lua_checkstack(state, extra) != 0; }

LuaValueType type(LuaState state, int index) { return lua_value_type_of_code(lua_type(state, index)); }
bool istable(LuaState state, int index) { return lua_type(state, index) == LUA_TTABLE; }
bool isboolean(LuaState state, int index) { return lua_type(state, index) == LUA_TBOOLEAN; }
bool isnoneornil(LuaState state, int index) { return lua_type(state, index) <= LUA_TNIL; }
bool isstring(LuaState state, int index) { return lua_isstring(state, index) != 0; }
bool isnumber(LuaState state, int index) { return lua_isnumber(state, index) != 0; }
bool isuserdata(LuaState state, int index) { return lua_isuserdata(state, index) != 0; }
bool iscfunction(LuaState state, int index) { return lua_iscfunction(state, index) != 0; }

bool toboolean(LuaState state, int index) { return lua_toboolean(state, index) != 0; }
double tonumber(LuaState state, int index) { return lua_tonumber(state, index); }
std::size_t string_length(LuaState state, int index) {
  return lua_type(state, index) == LUA_TSTRING ? lua_objlen(state, index) : 0;
}
void* touserdata(LuaState state, int index) { return lua_touserdata(state, index); }
const void* topointer(LuaState state, int index) { return lua_topointer(state, index); }
LuaCFunction tocfunction(LuaState state, int index) { return lua_tocfunction(state, index); }

void pushnil(LuaState state) { lua_pushnil(state); }
void pushnumber(LuaState state, double value) { lua_pushnumber(state, value); }
void pushinteger(LuaState state, std::int64_t value) { lua_pushinteger(state, static_cast<lua_Integer>(value)); }
void pushboolean(LuaState state, bool value) { lua_pushboolean(state, value ? 1 : 0); }

void pushtext(LuaState state, const std::string& text) {
  std::string encoded = encode_utf8(text);
  lua_pushlstring(state, encoded.data(), encoded.size());
}

void pushbytes(LuaState state, const std::string& bytes) { lua_pushlstring(state, bytes.data(), bytes.size()); }
void pushlightuserdata(LuaState state, void* pointer) { lua_pushlightuserdata(state, pointer); }
void pushvalue(LuaState state, int index) { lua_pushvalue(state, index); }
void pushcfunction(LuaState state, LuaCFunction function) { lua_pushcclosure(state, function, 0); }

void* newuserdata(LuaState state, std::size_t size) { return lua_newuserdata(state, size); }
bool newmetatable(LuaState state, const std::string& name) { return luaL_newmetatable(state, name.c_str()) != 0; }
void setmetatable(LuaState state, int index) { lua_setmetatable(state, index); }
void setfield(LuaState state, int index, const std::string& name) { lua_setfield(state, index, name.c_str()); }
void getglobal(LuaState state, const std::string& name) { lua_getfield(state, LUA_GLOBALSINDEX, name.c_str()); }
void setglobal(LuaState state, const std::string& name) { lua_setfield(state, LUA_GLOBALSINDEX, name.c_str()); }
void newtable(LuaState state) { lua_createtable(state, 0, 0); }
void settable(LuaState state, int index) { lua_settable(state, index); }
void rawget(LuaState state, int index) { lua_rawget(state, index); }
void rawset(LuaState state, int index) { lua_rawset(state, index); }
bool next(LuaState state, int index) { return lua_next(state, index) != 0; }

}  // namespace lua

void ensure_stack_space(LuaState state, int extra) {
  if (!lua::checkstack(state, extra)) throw LanternhopException::Lua("stack overflow");
}

void check_nesting_depth(int depth) {
  if (depth > kMaxNestingDepth)
    throw LanternhopException::Lua("nesting deeper than " + std::to_string(kMaxNestingDepth) + " levels");
}

std::string tostring(LuaState state, int index) {
  if (!lua::isstring(state, index)) throw UserError("bad argument #1 to 'tostring' (string expected)");
  std::size_t length = 0;
  const char* bytes = lua_tolstring(state, index, &length);
  return decode_utf8(std::string(bytes, length));
}

std::string error_value_text(LuaState state, int index) {
  if (lua::isstring(state, index)) return tostring(state, index);
  if (index < 0 && index > LUA_REGISTRYINDEX) index = lua_gettop(state) + index + 1;
  std::string text = std::string("(error object is a ") + luaL_typename(state, index) + " value)";
  if (lua_checkstack(state, 2) == 0) return text;
  lua_pushlightuserdata(state, &tostringCallerKey);
  lua_rawget(state, LUA_REGISTRYINDEX);
  lua_pushvalue(state, index);
  if (lua_pcall(state, 1, 1, 0) == 0 && lua_type(state, -1) == LUA_TSTRING) text = tostring(state, -1);
  lua_pop(state, 1);
  return text;
}

std::string tobytestring(LuaState state, int index) {
  if (!lua::isstring(state, index)) throw UserError("bad argument #1 to 'tobytestring' (string expected)");
  std::size_t length = 0;
  const char* bytes = lua_tolstring(state, index, &length);
  return std::string(bytes, length);
}

}  // namespace lanternhop
