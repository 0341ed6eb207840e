// Bot-script mode: one Lua script run against the game without a browser, logged
// in with a user name and password hash from the environment, on one session of
// the game's own server. No listening socket, no data-file update, no page-load
// record.
#pragma once

#include <string>

#include "foundation/log_channels.h"
#include "foundation/request_context.h"
#include "foundation/stop_signal.h"

namespace lanternhop {

// "lanternhop/<version> (<platform>) BotScript/0.1 (<script>)".
std::string bot_user_agent(const std::string& script);

// The context of a bot run on `session`: the discard queue for request lines and
// the log queue for HTTP lines, the chat road's processing functions, the session's
// page connection and time cell, the tag "b", the given cookie and base URI, and a
// state that may not be read. Its status wait loads the status when no load is
// filling the session's slot, and each page it submits leaves the status to load
// anew.
RefType bot_script_context(const LogChannels& channels, const GlobalRefStuff& global, const ServerSessionType& session,
                           const std::optional<std::string>& cookie, const std::string& userAgent, const Uri& baseUri);

// In order: the script at `script` (relative to the working directory) read once,
// so that one that cannot be read fails the run at once ("the bot script cannot be
// read: " + the error, which names the full path tried); proxy mode's working
// directories (so a first run works in a fresh checkout), the log queues and the
// global state, a session on the game's built-in server (its page-load database
// function fails with "dblogstuff" if ever called), LANTERNHOP_BOTSCRIPT_USERNAME
// and LANTERNHOP_BOTSCRIPT_PASSWORDMD5HASH (an empty value is accepted), the
// challenge login, then the script run as a bot script. Once `stop` is raised (a
// signal, or the script's output with nowhere to go) nothing more goes to the
// game and the requests under way are abandoned (the thread "lhn:botstop" waits
// for it), a sleep ends and the script's Lua code ends, so the script ends at
// once; the run then fails, whatever the script did with that. Every way the run
// ends, its waiting state store, chat log and text logs are written first
// (finish_bot_run).
// Every failure is raised: a missing variable as a UserError naming it, a failed
// login as the login's error, a login that gives no game session, and the
// script's own failure (an error, running out of memory) with its message.
void run_bot_script_mode(const std::string& script, const StopSignal& stop);

}  // namespace lanternhop
