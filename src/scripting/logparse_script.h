// The ascension-log parse run: the shipped parselog.lua, run over one page-load
// database in a Lua state of its own that offers only the standard libraries,
// fromjson, tojson and the log-parse functions. What the script's main chunk
// returns becomes the JSON summary, what it records with set_log_info the log
// information. Relies on the batch state, the JSON conversion, the log-parse
// functions and the traceback handler.
#pragma once

#include <string>

#include "foundation/clock.h"
#include "foundation/log_info.h"
#include "foundation/sqlite_binding.h"

namespace lanternhop {

// Relative to the working directory.
inline constexpr const char* kParselogScriptPath = "scripts/lanternhop-internal/parselog.lua";

// Runs the chunk over the open database, measuring times from the clock's now.
// On success the chunk's last result as compact JSON (a value that is neither an
// array nor an object as the one-element array holding it) after the line
// "json length: " + its length. A chunk that does not compile or fails prints the
// four "lualog" lines and gives the empty text. Either way the log information
// the script recorded last, and the state closed. Raises LuaError when the result
// has no JSON form (a chunk returning nothing offers the handler function).
ParsedLog run_logparse_script(Database& db, const std::string& script, const Clock& clock = *real_clock());

// Opens the database file with the binding's plain open, runs parselog.lua
// (read anew) over it and closes the database. Errors of the open, the file read,
// the run and the close are raised; the database is closed on those roads too.
ParsedLog run_parselog_script(const std::string& databasePath);

}  // namespace lanternhop
