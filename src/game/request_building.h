// How every request to the game server (and the other web services) is built, and
// the exact text in which a request goes on the wire.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "foundation/fetched_page.h"
#include "foundation/uri.h"
#include "game/http_message.h"

namespace lanternhop {

// (uri, request): GET without params, POST with a params list (even an empty one,
// then form-encoded with Content-Type and Content-Length); headers Cookie (when
// given), User-Agent, then Host as the normalisation adds it. `http10` marks the
// request as HTTP/1.0. Pure.
std::pair<Uri, HttpRequest> build_request(bool http10, const std::string& userAgent,
                                          const std::optional<std::string>& cookie, const Uri& uri,
                                          const std::optional<FormParams>& params, bool forProxy);

// "name=value" pairs joined by "&"; a space becomes "+", letters, digits, "-_.~" and
// the URI reserved characters other than "&=+" stay, every other byte becomes its
// own "%XX". Byte for byte: what the player typed, UTF-8 or not, reaches the game
// as it was sent.
std::string form_encode(const FormParams& params);

// The message model's normalisation. forProxy keeps the absolute URI and appends
// a Host header when there is none; otherwise the URI is cut to path, query and
// fragment and Host is put first. The URI loses its user information, and Host
// never carries it. close puts "Connection: close" first.
HttpRequest normalize_request(HttpRequest request, bool close, bool forProxy);

// The request line, the headers (X-HTTP-Version only sets the version) and the
// empty line; the body follows it on the wire.
std::string request_head_text(const HttpRequest& request);

// The version of the request line: the X-HTTP-Version header's value or "HTTP/1.1".
std::string request_version(const HttpRequest& request);

}  // namespace lanternhop
