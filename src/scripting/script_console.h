// A script's output: print, io.write, and writes to io.stdout and io.stderr
// (also through io.output() while it is one of them) reach the console through
// its writer, masked and bounded like every console line, instead of going to
// the process's streams unseen. Relies on the function wrapper and the console log.
#pragma once

#include "scripting/lua_stack.h"

namespace lanternhop {

// Replaces the state's print, io.write and the write method of its files. Each
// print is one console line (its values shown by the global tostring, separated
// by tabs, as Lua's own print writes them); what io.write writes goes out a line
// at a time, text not yet ended by a line feed waiting for the rest (or for the
// state to close). Writes to other files are left as they were. Raises LuaError
// when the state has not opened the io library.
void route_script_output_to_console(LuaState state);

}  // namespace lanternhop
