// Where a browser session's game requests go and how they introduce themselves:
// the game-server base URL and connection key from the environment, and the
// User-Agent the game server sees for a browser.
#pragma once

#include <optional>
#include <string>

#include "foundation/uri.h"

namespace lanternhop {

// "lanternhop/<version> (<platform>)", then a blank and the browser's User-Agent
// when it sent one, then " NginxSafariBugWorkaround/1.0 (Faking Chrome/version)"
// when that text holds "Safari" but not "Chrome" (case-sensitive). Pure.
std::string make_user_agent(const std::optional<std::string>& browserUserAgent);

// LANTERNHOP_SERVER when set, else the game's built-in base URL; read on every call.
std::string server_base_url();

struct ServerTarget {
  std::string connectionKey;  // where new sessions open their game connections
  Uri baseUri;                // what request URIs are resolved against
};

// The base URL parsed, with the key "proxy://" + LANTERNHOP_USE_PROXY_SERVER + "/"
// when that is set (any value) and the base URL itself otherwise. Raises
// InternalError naming the text when the base URL is not an absolute URI.
ServerTarget server_connection_target(const std::string& baseUrl);

// server_connection_target(server_base_url()): both variables read anew.
ServerTarget server_settings();

}  // namespace lanternhop
