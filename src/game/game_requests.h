// Game requests sent on a connection of their own, in the caller's thread: the
// game request that follows redirects carrying the session cookie along, the one
// over TLS, and plain downloads and form posts to any web address. All go out in
// the HTTP/1.0 form, whatever the sessions' connection kind.
#pragma once

#include <optional>
#include <string>

#include "foundation/fetched_page.h"
#include "foundation/uri.h"

namespace lanternhop {

// What a game request carries besides its URI and form: the Cookie header text,
// the User-Agent, and the game server's base URI that request URIs resolve against.
struct GameRequestSettings {
  std::optional<std::string> cookie;
  std::string userAgent;
  Uri baseUri;
};

// The longest redirect chain that is followed; one more redirect is an error.
inline constexpr int kMaxRedirects = 20;

// One request for `uri` resolved against the base (a POST of `params` when given,
// else a GET). With `noFollow` false a 3xx answer is followed as a GET, the cookie
// replaced by the first Set-Cookie pair of each redirect answer from the game's
// domain, and the Set-Cookie headers of every redirect answer put in front of the
// final answer's headers. The cookie is sent only to hosts of the game's domain
// (cookie_may_go_to). Prints the redirect's WARNING and DEBUG lines with cookie
// values masked. Raises the errors of doHTTPreq; InternalError for a redirect without
// Location; NetworkError for a Location that is no URI or names a port beyond 65535,
// or a chain longer than `redirectsLeft`.
FetchedPage internalDorRequest(const Uri& uri, const std::optional<FormParams>& params,
                               const GameRequestSettings& settings, bool noFollow,
                               int redirectsLeft = kMaxRedirects);

// One request over TLS (doHTTPSreq), built as by internalDorRequest; every answer,
// a redirect included, is returned as it came.
FetchedPage https_game_request(const Uri& uri, const std::optional<FormParams>& params,
                               const GameRequestSettings& settings);

// The body of a GET of the URL (not resolved against anything), sent with the
// program's own User-Agent and no cookie, whatever the status; redirects are not
// followed. Raises UriParseError for a text that is no URI reference or names a
// port beyond 65535, before anything is sent, and the errors of doHTTPreq.
std::string http_get_url(const std::string& url);

// As http_get_url, the whole answer: its status, headers and body, and the URL.
FetchedPage http_get_url_page(const std::string& url);

// As http_get_url, a POST of the form parameters.
std::string http_post_url(const std::string& url, const FormParams& params);

}  // namespace lanternhop
