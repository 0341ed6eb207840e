// The one-shot game requests: a connection of their own, one request, one answer.
// Used by the login, the redirect-following requests and plain URL downloads.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "foundation/fetched_page.h"
#include "foundation/uri.h"
#include "game/http_message.h"
#include "game/socket_stream.h"

namespace lanternhop {

// The first four fields of a ServerReply.
struct OneShotReply {
  Uri replyUri;  // the request's URI, unchanged
  std::string replyBody;
  HeaderPairs replyHeaders;
  int replyStatus = 0;
};

// A minute is far beyond what a login, a redirect or a service takes to answer; a
// rate below 4 KiB a second is slower than any line a game can be played on.
inline constexpr std::chrono::milliseconds kOneShotAllowance{60000};
inline constexpr std::size_t kOneShotMinBytesPerSecond = 4096;

// How long one exchange may take, from the connect to the last byte of the answer:
// the allowance, plus a second for every `minBytesPerSecond` bytes moved either way,
// so that a host trickling its answer is cut and a large download that keeps moving
// is not. Each single wait is bounded by `readTimeout` besides.
struct OneShotLimits {
  std::chrono::milliseconds readTimeout = kGameServerReadTimeout;
  std::chrono::milliseconds allowance = kOneShotAllowance;
  std::size_t minBytesPerSecond = kOneShotMinBytesPerSecond;
};

// (URI, request) as build_request returns it. An https URI (scheme in any case) goes
// over TLS (https_request), any other over plain HTTP (http_request); with
// LANTERNHOP_USE_PROXY_SERVER set, plain requests go to that proxy and TLS ones
// through a CONNECT tunnel of it. Every status is a result; redirects are not
// followed. A ConnError prints "WARNING: doHTTPreq: " + its text and raises
// InternalError "doHTTPreq[" + text + "]"; an exchange that outlasts its limits
// prints "WARNING: doHTTPreq: no complete answer from " + host + " to " + method +
// " " + path + " in time (" + allowance + ", then at least " + rate + " a second)"
// and raises NetworkError with the text after "WARNING: "; other failures pass
// unchanged, unlogged.
OneShotReply doHTTPreq(const std::pair<Uri, HttpRequest>& request);
OneShotReply doHTTPreq(const std::pair<Uri, HttpRequest>& request, const OneShotLimits& limits);

// The same, always over TLS, with the texts "doHTTPSreq: " and "doHTTPSreq[".
OneShotReply doHTTPSreq(const std::pair<Uri, HttpRequest>& request);
OneShotReply doHTTPSreq(const std::pair<Uri, HttpRequest>& request, const OneShotLimits& limits);

}  // namespace lanternhop
