// Whether a browser request is addressed to this program. A page of another site in
// the player's own browser can make it send requests here: a form or a script that
// posts to the loopback address, an image whose address is a page of this program,
// or a host name of the attacker's that it points at this computer. Those requests
// name the other site in their Origin or Host header, or the browser marks them in
// its Sec-Fetch headers, so unless the program listens publicly they are refused
// before anything else happens.
#pragma once

#include <optional>
#include <string>

#include "game/http_message.h"

namespace lanternhop {

// The header that shows the request comes from or is addressed to another site
// ("Host: evil.example"), or nullopt when the request may be served. A Host must
// name this computer's loopback, "localhost", "127.0.0.1" or "[::1]" (any case),
// alone or with ":" + `port`; an Origin must be "http://" and such a name. A
// request the browser marks as another site's fetch of a resource (Sec-Fetch-Site
// "cross-site" with a Sec-Fetch-Mode other than "navigate") is refused as well,
// shown by both headers. A request without these headers (a typed address, a
// bookmark, a followed link, a program of this computer) is served.
std::optional<std::string> foreign_address(const HttpRequest& request, int port);

// 403 with the headers of an HTML reply and a one-line page.
HttpResponse refused_reply();

}  // namespace lanternhop
