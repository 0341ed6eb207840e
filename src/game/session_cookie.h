// The game's session cookie: where it may be sent, how it is built from the
// Set-Cookie headers of an answer, and how it is shown in console lines (names
// kept, values masked).
#pragma once

#include <optional>
#include <string>

#include "foundation/fetched_page.h"
#include "foundation/uri.h"

namespace lanternhop {

// Whether the cookie of the game server at `gameBase` may go to `target`: the
// same host, or another host of the game's domain (the game host's name without
// its first label when it has three labels or more: www.example.com and
// www2.example.com share example.com). An IP address shares with itself only.
// Host names compare without regard to case; ports and schemes do not matter.
bool cookie_may_go_to(const Uri& gameBase, const Uri& target);

// The cookie pair of a Set-Cookie value: the text before its first ";" (all of it
// when there is none).
std::string set_cookie_pair(const std::string& value);

// The pairs of every "Set-Cookie" header, in order, joined by "; "; nullopt when
// there is no such header. Names compare exactly.
std::optional<std::string> cookie_from_set_cookies(const HeaderPairs& headers);

// A Cookie header text with the value of every name=value pair replaced by the
// mask; names, separators and empty values stay.
std::string mask_cookie_values(const std::string& cookie);

// A Set-Cookie value with the value of its cookie pair masked; its attributes stay.
std::string mask_set_cookie_value(const std::string& value);

// The header list with every "Set-Cookie" and "Cookie" value masked as above.
HeaderPairs mask_cookie_headers(HeaderPairs headers);

}  // namespace lanternhop
