// The game's own web site as a base URL: where sessions go when no other game server
// is configured, and what the start-up probe asks.
#pragma once

#include <string>

namespace lanternhop {

// "http://www.kingdomofloathing.com/", or the value of LANTERNHOP_BUILTIN_SERVER_URL
// when set (so tests can point it at a loopback server). Read anew on every call.
std::string builtin_server_base_url();

}  // namespace lanternhop
