// The script functions that reach the program author's web service (at the
// LANTERNHOP_AUTHOR_HOST setting): the list of the player's uploaded ascension
// logs and the latest-version document. Each asks anew on every call; an unset
// setting, a failed connection or a failed request is an error of the function.
// Relies on the game layer's plain web requests and the JSON conversions.
#pragma once

#include <cstddef>

#include "foundation/request_context.h"
#include "scripting/lua_stack.h"

namespace lanternhop {

inline constexpr const char* kAscensionLogServicePath = "/lanternhop/ascension-log";
inline constexpr const char* kLatestVersionPath = "/lanternhop/latest-version.json";
// A latest-version document longer than this is not read.
inline constexpr std::size_t kLatestVersionMaxLength = 1000;

// Lua (player id, secret key) → the service's reply body, whatever its status.
// Posts exactly action=list, playerid=<id in decimal>, secretkey=<key>.
int lanternhop_list_ascension_logs(const RefType& ref, LuaState state);

// Lua () → the latest-version document as a Lua value, or no result when the body
// is longer than kLatestVersionMaxLength or is not one JSON object or array that
// starts at its first character.
int get_latest_lanternhop_version(const RefType& ref, LuaState state);

}  // namespace lanternhop
