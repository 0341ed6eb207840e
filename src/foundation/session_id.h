// The session id of a browser request, derived from the game's session cookie.
#pragma once

#include <optional>
#include <string>

namespace lanternhop {

// md5_hex of the value of the one "PHPSESSID=" (its longest run of digits and
// lower-case letters) in the Cookie header text; nullopt with no cookie, or with
// none or several such values, so that all such requests share one session.
// Thread-safe; a thread asked for the same cookie again answers without hashing.
std::optional<std::string> session_id_from_cookie(const std::optional<std::string>& cookie);

}  // namespace lanternhop
