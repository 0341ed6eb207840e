// Running a request script: the session's prepared state for the script is
// fetched, the request is handed to the stored request function as one table in
// a protected call with the traceback handler, and what the script returned is
// checked by the request kind. One entry point per kind over one runner. Relies
// on the instance cache, the stack binding and the timing log.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/fetched_page.h"
#include "foundation/request_context.h"
#include "foundation/uri.h"
#include "scripting/lua_stack.h"
#include "scripting/script_outcome.h"

namespace lanternhop {

inline constexpr const char* kProcessPageScript = "scripts/lanternhop-internal/process-page.lua";
inline constexpr const char* kChatRequestScript = "scripts/lanternhop-internal/chat-request.lua";
inline constexpr const char* kBrowserRequestScript = "scripts/lanternhop-internal/browser-request.lua";

// Notes that a value made by the script call running on this thread holds `bytes`
// of the program's memory outside the Lua heap, where the collector does not see
// it; once values of a state hold enough, its garbage is collected after the call.
void note_held_outside_heap(std::size_t bytes);

// Pushes the request table of one call and leaves it on top.
using RequestTableBuilder = std::function<void(LuaState)>;

// Pushes the request table: the named fields (texts) in order, then `text` (the
// bytes as they are) and raw_input_params (the pairs list text of `params`). A
// list handed over is let go once its text is made, before any of it reaches Lua.
void push_request_table(LuaState state, const std::vector<std::pair<std::string, std::string>>& named,
                        const std::string& text, const FormParams& params);
void push_request_table(LuaState state, const std::vector<std::pair<std::string, std::string>>& named,
                        const std::string& text, FormParams&& params);

// One protected call of the stored request function with the table that `build`
// pushes; `name` (the script path) goes into a timing label and the failure
// message. Stack slot 1 holds the handler; extra values above it are first
// removed, with the line "ERROR: Lua top is <n>". On return only the handler is
// left. A Lua error gives the four "lua-call"/"call-traceback" lines and
// ("error running code (<name>):\n<message>", <traceback>), whatever the error
// value (read by error_value_text, as the traceback is). Running out of
// memory, in the script or the steps below, gives the first three lines with the
// out-of-memory message and no traceback, for no handler ran. The program's
// own steps (reading the stored function, pushing the table, reading results
// and traceback) run inside a protected call too: a Lua error they meet (a
// script's metamethod or finalizer) gives the first three lines and
// ("error running code (<name>):\n<message>", "").
ScriptOutcome<LuaResults> call_stored_lua_function(const RefType& ref, LuaState state, const RequestTableBuilder& build,
                                                   const std::string& name);

// Fetches the session's instance for (kind, path) and makes the call holding the
// instance's lock for the whole of it (released also when it raises). A set-up
// failure pair is returned as it is; errors of the set-up are raised. An instance
// whose state was refused an allocation during the call is retired and dropped
// from the session's map, so the next call of the key runs in a new state. After
// any other call that left much garbage, or after which the state's values hold
// much memory outside the heap, the state is collected whole and the freed memory
// returned to the system.
ScriptOutcome<LuaResults> run_lua_script_file(ScriptRequestKind kind, const std::string& path, const RefType& ref,
                                              const RequestTableBuilder& build);

// process-page.lua over a fetched page: the new page bytes when the script gives
// exactly one string (or number), else ("Lua process call error, return values =
// " + the results list text, "").
ScriptOutcome<std::string> run_process_page_script(const RefType& ref, const Uri& requested, const Uri& retrieved,
                                                   const std::string& page, const FormParams& params);

// chat-request.lua for a chat request: the reply when the script gives exactly
// three strings (or numbers), else ("Lua chat request call error, return values =
// " + the results list text, "").
ScriptOutcome<ScriptReply> run_chat_request_script(const RefType& ref, const Uri& uri, FormParams params);

// browser-request.lua for a browser request (method "GET" or "POST"): as
// run_chat_request_script, the failure text beginning "Lua browser request call error".
ScriptOutcome<ScriptReply> run_browser_request_script(const RefType& ref, const Uri& uri, FormParams params,
                                                      const std::string& method);

// The bot script at `path`, with an empty request. Its results, or its failure
// (whose console lines are printed), are returned for the run to report; errors
// raised by the set-up or the run reach the caller.
ScriptOutcome<LuaResults> run_bot_script(const RefType& ref, const std::string& path);

}  // namespace lanternhop
