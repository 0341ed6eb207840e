// The program's typed binding to the Lua 5.1 C library: the state handle, Lua's
// type codes, the stack operations the scripting engine uses and the two
// validating string readers. Relies on Lua's C++ build, so a Lua error raised
// inside one of these calls unwinds the caller's C++ frames and runs their
// destructors. Nothing outside src/scripting includes Lua's own headers.
//
// Text model: a text pushed into Lua is encoded as UTF-8; texts read back are
// taken one character per byte, except by `tostring`, which decodes UTF-8.
// Names (globals, fields, metatables) and chunks cross unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct lua_State;

namespace lanternhop {

// One Lua interpreter (or one of its coroutines). Not owned: it lives until
// `lua::close`. Must not be used by two threads at once.
using LuaState = lua_State*;
using LuaCFunction = int (*)(lua_State*);

// The Lua type of a stack slot, in Lua's code order; compares by that order, so
// "at most TNIL" means absent or nil.
enum class LuaValueType {
  TNONE = -1,
  TNIL = 0,
  TBOOLEAN = 1,
  TLIGHTUSERDATA = 2,
  TNUMBER = 3,
  TSTRING = 4,
  TTABLE = 5,
  TFUNCTION = 6,
  TUSERDATA = 7,
  TTHREAD = 8,
  T_ENUMERROR = 9,
};

// The case for a Lua type code; any code Lua does not define is T_ENUMERROR.
LuaValueType lua_value_type_of_code(int code);
// The case's name as error texts show it, e.g. "TSTRING".
std::string lua_value_type_name(LuaValueType type);

namespace lua {

inline constexpr int REGISTRYINDEX = -10000;
inline constexpr int GLOBALSINDEX = -10002;
// As the result count of `pcall`: keep every result.
inline constexpr int MULTRET = -1;
// The status of a call or compilation that an allocation failure ended. Lua runs
// no message handler for it, and its error value is Lua's own "not enough memory".
inline constexpr int ERRMEM = 4;

// The most live data one state may hold. Far above what the shipped scripts need,
// so that only a runaway script meets it, long before it could starve the process.
inline constexpr std::size_t kStateMemoryAllowance = std::size_t{256} << 20;
// The most a state with that allowance may hold for a moment, garbage included.
inline constexpr std::size_t memory_ceiling(std::size_t allowance) { return allowance + allowance / 4; }
// What a state may hold before its first whole collection, and between any two: a
// request state keeps little, and every page leaves about a page of garbage.
inline constexpr std::size_t kCollectionFloorBytes = std::size_t{4} << 20;

// A new state whose live data may reach `allowance` bytes; its garbage does not
// count. A whole collection runs as soon as the state holds twice what the last
// one kept (at least the floor, at most halfway from the allowance to the ceiling;
// a script that sets a pause of its own keeps it), and a script whose live data
// passes the allowance then fails with ERRMEM, as for a refused allocation, at its
// next instruction (never inside a finalizer); the next collection comes halfway
// from there to the ceiling, so a script that caught the error has room to let go
// of what it holds. What the state holds passes that point only by what is made
// between two of Lua's checks for a collection (within one C function), up to its
// memory_ceiling: an allocation beyond that is refused, but for the few bytes that
// keep the collections paced. A Lua error raised outside every protected call (a
// panic) raises LuaError in the calling thread instead of ending the process.
// Raises std::bad_alloc when no state can be made.
LuaState newstate(std::size_t allowance = kStateMemoryAllowance);
void openlibs(LuaState state);
// Runs the finalizers of every value (program functions release their handles)
// and frees everything the state held.
void close(LuaState state);
// True once the state was refused an allocation for its allowance, or its live
// data passed it; it stays true.
bool allowance_exhausted(LuaState state);
// What a failure with ERRMEM reports in place of Lua's message, e.g. "the script
// ran out of memory (a script may hold 256 MiB)".
std::string out_of_memory_message(LuaState state);

// Compiles the chunk, all of its bytes, and pushes it, or the error message.
// Returns Lua's status, 0 when compiled. The chunk's name, which Lua's messages
// show, is its text up to the first line break or zero byte.
int loadstring(LuaState state, const std::string& chunk);
// Lua's status, 0 on success; an error of the call never leaves as an exception.
int pcall(LuaState state, int argument_count, int result_count, int handler_index);
// Calls `function` in protected mode with `userdata` as its one argument (a light
// userdata at slot 1 of its own frame) and drops its results. Lua's status, 0 on
// success; a Lua error leaves its value on top. The function must not let a C++
// exception of its own escape.
int cpcall(LuaState state, LuaCFunction function, void* userdata);

// Bytes of memory the state uses.
std::size_t memory_in_use(LuaState state);
// A whole collection cycle now. Finalizers run and may raise: call it inside a
// protected call.
void collect_garbage(LuaState state);
// What a program function builds for a script outside the Lua heap (a text, a tree
// of values) counts against the allowance as well: returns the bytes of live data
// the state may still take, at least `bytes`. When fewer are left, the state's
// garbage is collected first; when still fewer, raises Lua's memory error as a
// refused allocation does (ERRMEM, no message handler run, the allowance
// exhausted); outside every protected call that is a panic.
std::size_t ensure_room(LuaState state, std::size_t bytes);

int gettop(LuaState state);
// Removes the n topmost slots.
void pop(LuaState state, int n);
void remove(LuaState state, int index);
// False when the stack cannot grow by `extra` slots (Lua's own limit).
bool checkstack(LuaState state, int extra);

LuaValueType type(LuaState state, int index);
bool istable(LuaState state, int index);
bool isboolean(LuaState state, int index);
bool isnoneornil(LuaState state, int index);
// Strings and numbers.
bool isstring(LuaState state, int index);
// Numbers and strings that read as numbers.
bool isnumber(LuaState state, int index);
// Full and light userdata.
bool isuserdata(LuaState state, int index);
bool iscfunction(LuaState state, int index);

// False only for nil, false and an absent slot.
bool toboolean(LuaState state, int index);
// 0 for a slot that holds no number and no numeric string.
double tonumber(LuaState state, int index);
// The number of bytes of a string slot, found without copying it; 0 for a slot that
// holds no string (a number is not converted).
std::size_t string_length(LuaState state, int index);
void* touserdata(LuaState state, int index);
// The identity of a table, function, userdata or thread (nullptr for other
// values); only for comparing, never dereferenced.
const void* topointer(LuaState state, int index);
LuaCFunction tocfunction(LuaState state, int index);

void pushnil(LuaState state);
void pushnumber(LuaState state, double value);
void pushinteger(LuaState state, std::int64_t value);
void pushboolean(LuaState state, bool value);
// Pushes the text as UTF-8, zero bytes included.
void pushtext(LuaState state, const std::string& text);
// Pushes the bytes unchanged, zero bytes included.
void pushbytes(LuaState state, const std::string& bytes);
void pushlightuserdata(LuaState state, void* pointer);
// Pushes a copy of the value at `index`.
void pushvalue(LuaState state, int index);
void pushcfunction(LuaState state, LuaCFunction function);

// Pushes a new full userdata of `size` bytes and returns its block.
void* newuserdata(LuaState state, std::size_t size);
// Pushes the registry's metatable of that name; true when it was created now.
bool newmetatable(LuaState state, const std::string& name);
// Pops a table and makes it the metatable of the value at `index`.
void setmetatable(LuaState state, int index);
// t[name] = top, for the table t at `index`; pops the value. May run metamethods.
void setfield(LuaState state, int index, const std::string& name);
void getglobal(LuaState state, const std::string& name);
// Pops the top into the global of that name.
void setglobal(LuaState state, const std::string& name);
void newtable(LuaState state);
// t[key] = value with key and value the two topmost slots, both popped. May run metamethods.
void settable(LuaState state, int index);
// Replaces the key on top by t[key], without metamethods.
void rawget(LuaState state, int index);
// t[key] = value with key and value the two topmost slots, both popped, without metamethods.
void rawset(LuaState state, int index);
// Pops a key and pushes the next key and value of the table; false (nothing
// pushed) after the last entry.
bool next(LuaState state, int index);

}  // namespace lua

// Makes room for `extra` more slots; raises LuaError when the stack cannot grow
// that far. For every push whose depth depends on input.
void ensure_stack_space(LuaState state, int extra);

// The deepest nesting of tables or elements that a conversion at the boundary follows.
inline constexpr int kMaxNestingDepth = 200;
// For a conversion entering nesting level `depth` (1 for the outermost value):
// raises LuaError beyond kMaxNestingDepth.
void check_nesting_depth(int depth);

// The string or number at `index` as a text: all of its bytes, zero bytes
// included, decoded from UTF-8 (a byte that is no part of valid UTF-8 is the
// character of its own value). A number slot becomes a string slot. Raises
// UserError "bad argument #1 to 'tostring' (string expected)" for any other
// slot, which is left as it was.
std::string tostring(LuaState state, int index);
// An error value (or a traceback) at `index` as text, read as Lua's stand-alone
// interpreter reads one: a string or number as `tostring` reads it; any other value
// as what its __tostring metamethod gives, when that is a string, else as
// "(error object is a <type> value)", e.g. "(error object is a table value)". Never
// raises: the metamethod, which may be script code, runs in a protected call whose
// failure counts as no text. The stack keeps its height.
std::string error_value_text(LuaState state, int index);
// The string or number at `index` as all of its bytes, zero bytes included.
// Raises UserError "bad argument #1 to 'tobytestring' (string expected)" for
// any other slot.
std::string tobytestring(LuaState state, int index);

}  // namespace lanternhop
