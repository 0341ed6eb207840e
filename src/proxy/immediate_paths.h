// The server's own paths that are answered as soon as their request is read:
// shutdown, the liveness test, the troubleshooting page and the switch to HTTP/1.0
// game connections. Shutdown and the switch need the process's secret key.
#pragma once

#include <string>

#include "foundation/request_context.h"
#include "game/http_message.h"
#include "proxy/responses.h"
#include "proxy/session_table.h"

namespace lanternhop {

// True when the URI has a query whose first "secretkey" parameter (form-decoded)
// equals the key exactly. A body is never consulted.
bool secret_key_matches(const Uri& uri, const std::string& secretKey);

// The troubleshooting text; the link to the HTTP/1.0 switch, which carries the
// key, only when `showKey`.
std::string troubleshooting_page(const std::string& secretKey, bool showKey);

enum class ImmediateOutcome {
  NotImmediate,      // nothing done: the request goes to routing
  Answered,          // replied through the responder
  ShutdownAccepted,  // "Closing." replied; the server is to stop
};

// Answers the request when its path (query excluded) is exactly one of
// "/lanternhop-shutdown", "/lanternhop-test", "/lanternhop-troubleshooting" or
// "/lanternhop-use-slow-http". The switch sets useSlowHttp and drops every session
// (their pending state stores written, their connections' workers let go) before it
// replies, with stopping_reply once the program's stop was raised meanwhile. The
// key is shown only to a peer on a loopback address.
ImmediateOutcome answer_immediate_path(const HttpRequest& request, const GlobalRefStuff& global,
                                       const SessionTable& sessions, bool loopbackPeer, const Responder& respond);

}  // namespace lanternhop
