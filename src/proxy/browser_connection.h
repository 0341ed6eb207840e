// The accept stage of the server and what follows for each browser connection: one
// request read, then answered at once (an immediate path, a read error) or routed
// to the page or chat queue. Each connection is read on a thread of its own, so a
// browser that opens a connection and sends slowly or nothing holds up no other.
#pragma once

#include <memory>

#include "foundation/request_context.h"
#include "foundation/stop_signal.h"
#include "game/browser_http.h"
#include "game/socket.h"
#include "proxy/request_routing.h"
#include "proxy/responses.h"
#include "proxy/session_table.h"

namespace lanternhop {

// Writes the reply with respondHTTP and closes the connection, also when the write
// fails. Copies share the stream; only one of them may be called, once.
Responder make_responder(std::shared_ptr<BrowserStream> stream);

// True when the socket's peer has a loopback address.
bool peer_is_loopback(const Socket& socket);

// Waits for the next connection or for `stop`. On a connection, starts its thread
// "lhn:browserconn" and returns true; once `stop` is raised (by an accepted
// shutdown, after its "Closing." reply), returns false. Errors of accepting are
// raised after the DEBUG line "accept socket exception: " + text. An error after
// the accept concerns that connection only: its step's DEBUG line where it has one,
// the thread's WARNING line, and the connection closed without a reply.
bool serve_browser_connection(const GlobalRefStuff& global, const SessionRegistry& registry, const Socket& listener,
                              const StopSignal& stop, const ServerQueues& queues);

}  // namespace lanternhop
