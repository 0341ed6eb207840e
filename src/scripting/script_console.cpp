// The script output routes: a small Lua chunk puts the replacements in place
// around one program function that takes the bytes written.
#include "scripting/script_console.h"

#include <memory>
#include <string>

#include "foundation/console_log.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/log_value_cut.h"
#include "scripting/lua_function.h"

namespace lanternhop {
namespace {

// The replacements, given the program function that takes written bytes. They
// check and format values as Lua's own functions do (numbers as "%.14g").
constexpr const char* kRoutes = R"lua(
local console_write = ...
local globals, select, type, error, rawequal, format, concat =
  _G, select, type, error, rawequal, string.format, table.concat
local stdout, stderr = io.stdout, io.stderr
local io_write, io_output = io.write, io.output
local methods = getmetatable(stdout).__index
local file_write = methods.write

local function is_console(file) return rawequal(file, stdout) or rawequal(file, stderr) end

local function write_values(...)
  local parts = {}
  for i = 1, select("#", ...) do
    local value = select(i, ...)
    local kind = type(value)
    if kind == "number" then
      parts[i] = format("%.14g", value)
    elseif kind == "string" then
      parts[i] = value
    else
      error("bad argument #" .. i .. " to 'write' (string expected, got " .. kind .. ")", 3)
    end
  end
  console_write(concat(parts))
  return true
end

function print(...)
  local parts = {}
  for i = 1, select("#", ...) do
    local text = globals.tostring((select(i, ...)))
    if type(text) ~= "string" then error("'tostring' must return a string to 'print'", 2) end
    parts[i] = text
  end
  console_write(concat(parts, "\t") .. "\n")
end

function io.write(...)
  if is_console(io_output()) then return write_values(...) end
  return io_write(...)
end

methods.write = function(file, ...)
  if is_console(file) then return write_values(...) end
  return file_write(file, ...)
end
)lua";

// What a state wrote since its last line feed; written out as a line when it
// grows past a line's bound or when the state closes.
struct PendingOutput {
  std::string bytes;
  ~PendingOutput() {
    if (!bytes.empty()) write_console_utf8_line(bytes);
  }
  void add(const std::string& written) {
    bytes += written;
    std::size_t end = bytes.rfind('\n');
    if (end != std::string::npos) {
      write_console_utf8_line(std::string_view(bytes).substr(0, end));
      bytes.erase(0, end + 1);
    }
    if (bytes.size() > kLogLineLimit) {
      write_console_utf8_line(bytes);
      bytes.clear();
    }
  }
};

// The error value on top, taken off and raised.
[[noreturn]] void raise_error_on_top(LuaState state) {
  std::string message = tobytestring(state, -1);
  lua::pop(state, 1);
  throw LanternhopException::Lua(message);
}

}  // namespace

void route_script_output_to_console(LuaState state) {
  if (lua::loadstring(state, kRoutes) != 0) raise_error_on_top(state);
  auto pending = std::make_shared<PendingOutput>();
  push_lua_function(
      state,
      [pending](LuaState calling) {
        pending->add(tobytestring(calling, 1));
        return 0;
      },
      "print");
  if (lua::pcall(state, 1, 0, 0) != 0) raise_error_on_top(state);
}

}  // namespace lanternhop
