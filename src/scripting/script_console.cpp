// The script output routes: a small Lua chunk puts the replacements in place
// around two program functions, one taking the bytes written, one flushing.
#include "scripting/script_console.h"

#include <memory>
#include <string>
#include <string_view>

#include "foundation/console_log.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/log_value_cut.h"
#include "foundation/secret_mask.h"
#include "scripting/lua_function.h"

namespace lanternhop {
namespace {

// The replacements, given the program functions that take the bytes written to a
// stream and that flush one. They check and format values as Lua's own functions
// do (numbers as "%.14g").
constexpr const char* kRoutes = R"lua(
local console_write, console_flush = ...
local globals, select, type, error, rawequal, format, concat =
  _G, select, type, error, rawequal, string.format, table.concat
local stdout, stderr = io.stdout, io.stderr
local io_write, io_flush, io_output = io.write, io.flush, io.output
local methods = getmetatable(stdout).__index
local file_write, file_flush = methods.write, methods.flush

-- 1 for standard output, 2 for standard error, nil for any other file.
local function console_stream(file)
  if rawequal(file, stdout) then return 1 end
  if rawequal(file, stderr) then return 2 end
end

local function write_values(stream, ...)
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
  console_write(stream, concat(parts))
  return true
end

function print(...)
  local parts = {}
  for i = 1, select("#", ...) do
    local text = globals.tostring((select(i, ...)))
    if type(text) ~= "string" then error("'tostring' must return a string to 'print'", 2) end
    parts[i] = text
  end
  console_write(1, concat(parts, "\t") .. "\n")
end

function io.write(...)
  local stream = console_stream(io_output())
  if stream then return write_values(stream, ...) end
  return io_write(...)
end

methods.write = function(file, ...)
  local stream = console_stream(file)
  if stream then return write_values(stream, ...) end
  return file_write(file, ...)
end

function io.flush()
  local stream = console_stream(io_output())
  if stream then console_flush(stream) return true end
  return io_flush()
end

methods.flush = function(file)
  local stream = console_stream(file)
  if stream then console_flush(stream) return true end
  return file_flush(file)
end
)lua";

// What a state wrote to one stream since its last line feed: as much of it as its
// line can show, and its length. Written out as one line, whatever the pieces it
// came in, when its line feed comes, when the script flushes the stream or when
// the state closes.
struct PendingOutput {
  ConsoleStream stream;
  std::string head;
  std::size_t length = 0;

  void add(std::string_view written) {
    std::size_t last = written.rfind('\n');
    if (last != std::string_view::npos) {
      // Lines that a line can show whole are masked as one text, so that a secret
      // whose name and value stand on two lines is hidden still; a longer one goes
      // out on its own, from its head.
      std::string shown;
      for (std::string_view lines = written.substr(0, last + 1); !lines.empty();) {
        std::size_t end = lines.find('\n');
        append(lines.substr(0, end));
        lines.remove_prefix(end + 1);
        if (length > head.size()) {
          write_lines(shown);
          flush();
          continue;
        }
        shown.append(head).push_back('\n');
        head.clear();
        length = 0;
      }
      write_lines(shown);
      written.remove_prefix(last + 1);
    }
    append(written);
  }
  void flush() {
    if (length == 0) return;
    write_console_utf8_line(head, length, stream);
    head.clear();
    length = 0;
  }
  void append(std::string_view part) {
    head.append(part.substr(0, kLogLineHeadLimit - std::min(head.size(), kLogLineHeadLimit)));
    length += part.size();
  }
  // Writes the lines, each ended by a line feed, and empties the text.
  void write_lines(std::string& lines) {
    if (lines.empty()) return;
    lines.pop_back();
    std::string masked = mask_secrets(std::move(lines));
    lines.clear();
    for (std::string_view rest = masked;;) {
      std::size_t end = rest.find('\n');
      write_console_utf8_line(rest.substr(0, end), stream);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
};

// The state's two streams, written out in this order when it closes.
struct ScriptStreams {
  PendingOutput output{ConsoleStream::Output, {}};
  PendingOutput error{ConsoleStream::Error, {}};
  ~ScriptStreams() {
    output.flush();
    error.flush();
  }
  // The stream of the routes' number for it (1 or 2).
  PendingOutput& numbered(LuaState state) { return lua::tonumber(state, 1) == 2 ? error : output; }
};

// A bot whose output has nowhere to go ends as a stop ends it.
void stop_when_gone(ConsoleStream stream, const std::optional<StopSignal>& stopWhenGone) {
  if (!stopWhenGone || !console_stream_gone(stream)) return;
  if (stopWhenGone->raise())
    write_console_error_line(stream == ConsoleStream::Output ? "WARNING: Stopping for a closed standard output"
                                                             : "WARNING: Stopping for a closed standard error");
  throw StopRequested();
}

// The error value on top, taken off and raised.
[[noreturn]] void raise_error_on_top(LuaState state) {
  std::string message = tobytestring(state, -1);
  lua::pop(state, 1);
  throw LanternhopException::Lua(message);
}

}  // namespace

void route_script_output_to_console(LuaState state, std::optional<StopSignal> stopWhenGone) {
  if (lua::loadstring(state, kRoutes) != 0) raise_error_on_top(state);
  auto streams = std::make_shared<ScriptStreams>();
  push_lua_function(
      state,
      [streams, stopWhenGone](LuaState calling) {
        PendingOutput& stream = streams->numbered(calling);
        stream.add(tobytestring(calling, 2));
        stop_when_gone(stream.stream, stopWhenGone);
        return 0;
      },
      "print");
  push_lua_function(
      state,
      [streams, stopWhenGone](LuaState calling) {
        PendingOutput& stream = streams->numbered(calling);
        stream.flush();
        stop_when_gone(stream.stream, stopWhenGone);
        return 0;
      },
      "flush");
  if (lua::pcall(state, 2, 0, 0) != 0) raise_error_on_top(state);
}

}  // namespace lanternhop
