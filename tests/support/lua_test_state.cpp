/*
 * Owns one Lua state and runs test code in it. Chunks go through run(), which turns Lua's status
 * and stack into a returned string or an exception; view() wraps its expressions in a rendering
 * script and passes that to run() as well. Functions registered on the state become globals, so
 * later chunks can call them by name.
 */
#include "support/lua_test_state.h"

#include <stdexcept>

#include "scripting/lua_function.h"

namespace lanternhop::testing {

LuaTestState::LuaTestState(std::size_t allowance) : state_(lua::newstate(allowance)) { lua::openlibs(state_); }

LuaTestState::~LuaTestState() { close(); }

void LuaTestState::close() {
  // A null state marks one already closed, which lets the destructor follow an explicit close().
  if (state_ == nullptr) return;
  lua::close(state_);
  state_ = nullptr;
}

std::string LuaTestState::run(const std::string& code) {
  // Whatever lies above `base` belongs to this call: first the compiled chunk, then its results or
  // the error message.
  int base = lua::gettop(state_);
  int status = lua::loadstring(state_, code);
  if (status == 0) status = lua::pcall(state_, 0, lua::MULTRET, 0);
  std::string result;
  if (status == 0 && lua::gettop(state_) > base)
    result = lua::isstring(state_, base + 1) ? tobytestring(state_, base + 1)
                                              : lua_value_type_name(lua::type(state_, base + 1));
  // The message is copied out before the pop below removes it, and the throw comes after the pop,
  // so a failing chunk leaves the stack balanced too.
  std::string message = status == 0 ? "" : lua::isstring(state_, -1) ? tobytestring(state_, -1) : "(no message)";
  lua::pop(state_, lua::gettop(state_) - base);
  if (status != 0) throw std::runtime_error(message);
  return result;
}

namespace {

// Renders Lua values deterministically: table keys sorted by type, then value.
// The expressions go between the two parts.
constexpr const char* kViewStart = R"lua(
local function key_before(a, b)
  local ta, tb = type(a), type(b)
  if ta ~= tb then return ta < tb end
  if ta == "number" or ta == "string" then return a < b end
  return tostring(a) < tostring(b)
end
local function render(v)
  if type(v) == "string" then return string.format("%q", v) end
  if type(v) ~= "table" then return tostring(v) end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, key_before)
  local parts = {}
  for i, k in ipairs(keys) do
    local shown = k
    if type(k) ~= "number" and not (type(k) == "string" and k:match("^[%a_][%w_]*$")) then
      shown = "[" .. render(k) .. "]"
    end
    parts[i] = tostring(shown) .. "=" .. render(v[k])
  end
  return "{" .. table.concat(parts, ",") .. "}"
end
local function pack(...) return {n = select("#", ...), ...} end
local r = pack(pcall(function() return
)lua";

// r[1] is pcall's success flag, so the values start at 2 and r.n counts one more than there are.
// For "1, nil" r.n is 3 and the text is "1, nil"; taking the count from select keeps the trailing
// nil. The line feed before "end" stops a Lua comment in the expressions from swallowing it.
constexpr const char* kViewEnd = R"lua(
end))
if not r[1] then return "error: " .. tostring(r[2]) end
if r.n == 1 then return "(nothing)" end
local shown = {}
for i = 2, r.n do shown[i - 1] = render(r[i]) end
return table.concat(shown, ", ")
)lua";

}  // namespace

std::string LuaTestState::view(const std::string& expressions) {
  return run(kViewStart + expressions + kViewEnd);
}

void LuaTestState::register_function(const std::string& name, ProgramFunction function) {
  push_lua_function(state_, std::move(function), name);
  lua::setglobal(state_, name);
}

void LuaTestState::register_function(const std::string& name, int (*function)(const RefType&, LuaState),
                                     const RefType& ref) {
  // The closure holds its own copy of the context, so the caller's may go away before the function
  // is called.
  register_function(name, [function, ref](LuaState state) { return function(ref, state); });
}

std::string beyond_memory_allowance() {
  constexpr std::size_t kPiece = std::size_t{1} << 21;
  std::string chunk = "local piece = string.rep('x', " + std::to_string(kPiece) + ")\nlocal whole = piece";
  // `held` starts at one piece because `whole` already begins with one. With a ceiling of 5 MiB
  // and pieces of 2 MiB, the loop adds two more, and the 6 MiB result is past the ceiling.
  for (std::size_t held = kPiece; held <= lua::memory_ceiling(lua::kStateMemoryAllowance); held += kPiece)
    chunk += " .. piece";
  return chunk;
}

}  // namespace lanternhop::testing
