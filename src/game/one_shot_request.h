// The one-shot game requests: a connection of their own, one request, one answer.
// Used by the login, the redirect-following requests and plain URL downloads.
#pragma once

#include <string>
#include <utility>

#include "foundation/fetched_page.h"
#include "foundation/uri.h"
#include "game/http_message.h"

namespace lanternhop {

// The first four fields of a ServerReply.
struct OneShotReply {
  Uri replyUri;  // the request's URI, unchanged
  std::string replyBody;
  HeaderPairs replyHeaders;
  int replyStatus = 0;
};

// (URI, request) as build_request returns it. An https URI (scheme in any case) goes
// over TLS (https_request), any other over plain HTTP (http_request); with
// LANTERNHOP_USE_PROXY_SERVER set, plain requests go to that proxy and TLS ones
// through a CONNECT tunnel of it. Every status is a result; redirects are not
// followed. A ConnError prints "WARNING: doHTTPreq: " + its text and raises
// InternalError "doHTTPreq[" + text + "]"; other failures pass unchanged, unlogged.
OneShotReply doHTTPreq(const std::pair<Uri, HttpRequest>& request);

// The same, always over TLS, with the texts "doHTTPSreq: " and "doHTTPSreq[".
OneShotReply doHTTPSreq(const std::pair<Uri, HttpRequest>& request);

}  // namespace lanternhop
