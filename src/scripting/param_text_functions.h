// Script functions that turn the program's parameter texts into Lua tables: a
// parameter list in the value notation, and the query of a URI. Relies on
// text_form.h, the URI parser and the table builders.
#pragma once

#include "scripting/lua_stack.h"

namespace lanternhop {

// Script function: the pairs list text of argument 1 (as the request table's
// raw_input_params carries it) as an array of {key = name, value = value} in
// list order (1 result); no result, and nothing printed, when the text is not a
// pairs list. The texts are not URL-decoded; each character of a name or value
// reaches Lua as the one byte of its code, so the browser's bytes come back as
// they were sent.
int parse_request_param_string(LuaState state);

// Script function: the form-decoded query parameters of the URI reference in
// argument 1 as a table name -> value (the decoded bytes as they are), a later
// repeated name winning (1 result); no result when the URI has no query. Raises
// UriParseError for a text that is no URI reference.
int lanternhopcore_decode_uri_query(LuaState state);

}  // namespace lanternhop
