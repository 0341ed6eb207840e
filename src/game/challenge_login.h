// The game's challenge-response login over plain HTTP, used where no browser
// forwards a login form: the password hash never goes out, only its digest mixed
// with the challenge of the login page.
#pragma once

#include <optional>
#include <string>

#include "foundation/uri.h"

namespace lanternhop {

// Fetches "/" of the game (following redirects, no cookie), reads the one
// challenge of the final page, and posts loginname, challenge, response =
// md5_hex(passwordHash + ":" + challenge), secure and loggingin to "/login.php"
// without following the answer. Returns the Set-Cookie pairs of that answer joined
// by "; ", or nullopt when it set none; a rejected login is not detected here.
// Raises NetworkError "No challenge found on login page. Down for maintenance?"
// when the page holds no challenge or more than one, and the requests' errors.
// Prints nothing of the password hash. Runs in the caller's thread.
std::optional<std::string> login_to_game(const std::string& userAgent, const Uri& baseUri,
                                         const std::string& loginName, const std::string& passwordHash);

}  // namespace lanternhop
