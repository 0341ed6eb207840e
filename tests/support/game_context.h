// A request context for a game session against a (fake) game server, built as the
// proxy builds one: a session connection of either kind, fresh session data, the
// page fetch as fetchPage and a bounded wait on the session's status slot as
// getApiStatus. Its log queues are not served; tests take actions off them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "foundation/request_context.h"

namespace lanternhop::testing {

enum class ConnectionKind { KeepAlive, Http10 };

// A page-request context ("s") for the game server at `baseUrl` sending `cookie`. Its
// connection is made with `connectionKey` (as a session with an upstream proxy has
// "proxy://host:port/"), or with the base URL when none is given.
RefType make_game_context(const std::string& baseUrl, std::optional<std::string> cookie, ConnectionKind kind,
                          const std::optional<std::string>& connectionKey = std::nullopt);

// The same session (its data and connection) with another cookie.
RefType with_cookie(RefType ref, std::optional<std::string> cookie);

// Runs every action queued so far on the context's HTTP-log queue.
void run_http_log_actions(const RefType& ref);

// How many Lua instances the context's session holds.
std::size_t cached_lua_instances(const RefType& ref);

}  // namespace lanternhop::testing
