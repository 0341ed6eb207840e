// One request over a new TLS connection, and where such connections go and whom
// they trust.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "game/http_message.h"
#include "game/paced_deadline.h"
#include "game/socket_stream.h"

namespace lanternhop {

// The port of every one-shot TLS connection: LANTERNHOP_HTTPS_PORT when it holds a
// port number, else 443 (whatever port the URI names). Read anew on every call.
int https_port();

// The PEM file of certificates trusted instead of the system's store:
// LANTERNHOP_TLS_CA_FILE when set, else nullopt (the system's store). Read anew.
std::optional<std::string> tls_ca_file();

// Sends the request as it stands (head and body in one write) over TLS to the
// URI's host on https_port(), verifying the certificate for that host, reads the
// answer, and ends the session with close-notify. With LANTERNHOP_USE_PROXY_SERVER
// set, the TLS session runs through a CONNECT tunnel of that proxy. An unparsable
// answer comes back as a ConnError; failures to reach the host, the handshake and
// stream errors (StreamError, TlsError) are raised, StreamError TimedOut too once a
// pace's deadline has passed. Runs in the caller's thread.
ConnResult<HttpResponse> https_request(const HttpRequest& request,
                                       std::chrono::milliseconds read_timeout = kGameServerReadTimeout,
                                       std::shared_ptr<PacedDeadline> pace = nullptr);

}  // namespace lanternhop
