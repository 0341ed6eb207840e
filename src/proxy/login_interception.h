// The browser's login form, posted to /login.php, sent to the game by the proxy
// itself: one request on a connection of its own, no redirect followed, and the
// game's body with its Set-Cookie and Location headers handed back. After a login
// that set a cookie the session forgets the old status, loads the new character's
// status, state and stored settings, and the logs of its earlier ascensions are
// compressed in the background. Relies on the one-shot game requests, the page
// road's loadstate and the log archive.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/fetched_page.h"
#include "foundation/request_context.h"
#include "foundation/uri.h"
#include "game/http_message.h"

namespace lanternhop {

// The compression of a character's page-load logs of the ascensions before
// `currentAscension`; run on its own thread, so it may take long and may raise.
using CompressLogsFn =
    std::function<void(const RefType& ref, const std::string& character, std::int64_t currentAscension)>;

// compress_old_ascension_logs through the context's hold of open page-load
// databases, paced by pauses that end it early, with an INFO line, once the
// program's stop is raised (the archive's temporary file is then removed).
void compress_logs_after_login(const RefType& ref, const std::string& character, std::int64_t currentAscension);

// Posts the form to the game (URI resolved against the game's base) without any
// Cookie: in plain HTTP when the first form field `password` is present and empty,
// else over TLS. Console lines never show a cookie value, a password or a hash.
// Without a Set-Cookie the reply is the game's body with the help link (200);
// otherwise the session's status is forgotten, `incoming` with the new cookie is
// loaded, the settings are read from the game, `compressLogs` starts on
// "proxy:compresslogs", and the reply is a 302. A failure of those steps is
// printed and answered by the game's status (302 for 3xx, else 200). Every reply
// begins with the game's Set-Cookie and Location headers. A failed login request
// is raised; nothing of the session has changed then.
HttpResponse intercept_login(const Uri& uri, const FormParams& formParams, const RefType& incoming,
                             const RefType& loaded, const CompressLogsFn& compressLogs);

}  // namespace lanternhop
