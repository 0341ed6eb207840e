// The script functions of the log-parse run: reading the rows of a page-load
// log (`pageloads`), recording whose log it is, and turning its URLs and times
// into values a script can use. Relies on the SQLite binding (values only ever
// as bound parameters), the URI parser, the logger's time format and the
// argument reading of lua_function.h. Each function finalizes the statement it
// prepared before it returns or fails, so the database can be closed afterwards.
#pragma once

#include <optional>
#include <string>

#include "foundation/log_info.h"
#include "foundation/request_context.h"
#include "foundation/sqlite_binding.h"
#include "scripting/lua_stack.h"

namespace lanternhop {

// The column of that exact name among the eleven of `pageloads`, as the
// program's own constant; nullptr for any other text.
const char* pageloads_column_named(const std::string& name);

// Script function: the array of every idx of `pageloads`, in the order the
// database gives them (1 result).
int get_log_lines(Database& db, LuaState state);

// Script function (idx, column): the text of that column in the row, its bytes
// unchanged (1 result), or no result when there is no such row or the value is
// not a text. A column that is not one of the eleven raises LuaError before any
// SQL is prepared.
int get_line_text(Database& db, LuaState state);

// Script function (idx): the parameters of the row as one table name -> value
// (bytes, as the browser sent them), filled in this order so the later wins: the requested URL's query, the
// retrieved URL's query, the stored form parameters (when they are one pairs
// list). No result when there is no such row. A row whose two URLs are not texts
// raises UserError; a URL that is no URI reference raises UriParseError.
int get_line_allparams(Database& db, LuaState state);

// Script function (player id, character name, ascension number, key): replaces
// the recorded log information by these values with the key's MD5 digest in
// place of the key (no result).
int set_log_info(std::optional<LogInfo>& recorded, LuaState state);

// Script function (url): the path of the URI reference as written (1 result), or
// no result when the text is no URI reference.
int get_url_path(LuaState state);

// Script function (time): seconds from t0 to the logged time (see
// parse_log_time), negative for earlier times (1 result). A text that does not
// read raises LuaError.
int time_to_number(Time t0, LuaState state);

}  // namespace lanternhop
