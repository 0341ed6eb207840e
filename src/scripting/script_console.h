// A script's output: print, io.write, and writes to io.stdout and io.stderr
// (also through io.output() while it is one of them) reach the console through
// its writer, masked and bounded like every console line, instead of going to
// the process's streams unseen; what goes to io.stderr stays on standard error.
// Relies on the function wrapper and the console log.
#pragma once

#include <optional>

#include "foundation/stop_signal.h"
#include "scripting/lua_stack.h"

namespace lanternhop {

// Replaces the state's print, io.write, io.flush and the write and flush methods
// of its files. print writes its values as Lua's own print does (shown by the
// global tostring, separated by tabs, ended by a line feed). Every line written
// to a stream is one console line, all of them in the order written, none held
// back by the console's repeat limit; text not yet ended by a line feed waits for
// the rest, for a flush of its stream or for the state to close. A line goes out
// masked and cut exactly as one write of it would, whatever the pieces it was
// written in: no piece of a secret is shown. Writes to other files are left as
// they were. Raises LuaError when the state has not opened the io library.
// With `stopWhenGone` (a bot run, whose output is its result), a write or flush
// that finds its stream gone (console_stream_gone) raises that stop, saying so on
// standard error once, and fails with StopRequested; without it the script writes
// on into the void.
void route_script_output_to_console(LuaState state, std::optional<StopSignal> stopWhenGone = std::nullopt);

}  // namespace lanternhop
