// Scripts' page loads and links: `lanternhopcore_async_submit_page` starts a
// request through the context's request processor and returns a callback that
// waits for its result; `raw_make_href` builds a link text. Relies on the URL rules
// of submit_target.h, the error wrapper and the context's processRequest.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/fetched_page.h"
#include "foundation/processed_result.h"
#include "foundation/request_context.h"
#include "scripting/lua_stack.h"

namespace lanternhop {

// The URL that stands for a page load refused while scripting is blocked.
inline constexpr const char* kPageLoadingBlockedUrl = "/lanternhop-page-loading-blocked";

// The parameter list in slot n, given as {{key=..., value=...}, ...}: nullopt for
// an absent or nil slot. Elements 1, 2, ... are read without metamethods up to
// the first nil. LuaError for a slot that is no table, an element that is no
// table or lacks "key" or "value", or one that table_to_string_pairs refuses.
// Each element is measured before it is copied: a list longer than the state may
// still take raises Lua's memory error (see lua::ensure_room).
std::optional<FormParams> read_params_table(LuaState state, int n);

// Every (key, value) of the table at `index`, in the table's iteration order:
// keys as text, values as their bytes. LuaError "Table keys/values are not
// strings: (<key type>,<value type>)" unless both are strings (numbers too are
// refused). Leaves the stack as it was.
std::vector<std::pair<std::string, std::string>> table_to_string_pairs(LuaState state, int index);

// Pushes the blocked page, which links to the cache reset with the pwd of the
// session's current status, and kPageLoadingBlockedUrl; returns 2. Raises the
// status's error.
int page_loading_blocked(const RefType& ref, LuaState state);

// Pushes what a page-load callback gives for one result: the page bytes and the
// URI; for a failure nil, the error page followed by the troubleshooting link,
// and the URI. Returns the count.
int push_processed_result(LuaState state, const ProcessedResult& result);

// Lua (method, url, params) → callback. Starts the checked request through the
// context's processRequest before it returns (nothing at all while scripting is
// blocked); the callback "async_submit_page_callback" waits for the result and
// may be called any number of times. A parameter list that, with the GET link or
// the POST form made of it, could be longer than the state may still take raises
// Lua's memory error before anything is built or requested.
int lanternhopcore_async_submit_page(const RefType& ref, LuaState state);

// Lua (url, params) → the link text of make_href_text. One that could be longer,
// with the parameter list, than the state may still take raises Lua's memory
// error (see lua::ensure_room).
int raw_make_href(const RefType& ref, LuaState state);

}  // namespace lanternhop
