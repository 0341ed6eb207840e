// The start-up probe that chooses the connection kind for new sessions: one HTTP/1.1
// request to the game's own server, whose answer must begin with exactly
// "HTTP/1.1 200 OK" for the keep-alive connection to be used.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace lanternhop {

inline constexpr std::chrono::milliseconds kProbeTimeLimit{10000};

// True means: use the HTTP/1.0 compatibility connection. True at once, without a
// connection or a message, when a proxy setting is given or LANTERNHOP_SERVER is set;
// otherwise probes the built-in server and never waits longer than the time limit.
// Every failure of the probe gives true. Never raises.
bool check_for_http10(const std::optional<std::string>& proxy_setting);
bool check_for_http10(const std::optional<std::string>& proxy_setting, std::chrono::milliseconds time_limit);

// check_for_http10 with the value of LANTERNHOP_USE_PROXY_SERVER; probes anew on every call.
bool use_http10();

}  // namespace lanternhop
