// The accept stage of the server and what follows for each browser connection: one
// request read, then answered at once (an immediate path, a read error, a request
// not addressed to this program) or routed to the page or chat queue. Each
// connection has a thread of its own from its accept to the end of its reply, so a
// browser that sends slowly, sends nothing, or reads its reply slowly holds up no
// other: the workers that make replies hand them over and go on at once.
#pragma once

#include <chrono>
#include <memory>

#include "foundation/request_context.h"
#include "foundation/stop_signal.h"
#include "foundation/work_count.h"
#include "foundation/thread_starter.h"
#include "game/browser_http.h"
#include "game/socket.h"
#include "proxy/reading_connections.h"
#include "proxy/request_routing.h"
#include "proxy/responses.h"
#include "proxy/session_table.h"
#include "proxy/waiting_connections.h"

namespace lanternhop {

// How long accepting rests after it failed for want of descriptors, memory or a
// thread, so that the loop does not spin while nothing is freed.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{500};

// What the accept stage keeps besides the queues it routes to.
struct AcceptStage {
  int port = 0;                   // the listening port, which a request's Host may name
  ReadingConnections reading;     // the connections whose request is still being read
  ThreadStarter startThread;      // starts connection threads; empty: fork_labelled
  WaitingConnections waiting{kMaxConnectionsWaiting};  // routed requests waiting for their replies
  WorkCount connections;          // connection threads from their accept to their close
};

// Writes the reply with respondHTTP and closes the connection, also when the write
// fails, on the calling thread. Copies share the stream; only one of them may be
// called, once.
Responder make_responder(std::shared_ptr<BrowserStream> stream);

// True when the socket's peer has a loopback address.
bool peer_is_loopback(const Socket& socket);

// Waits for the next connection or for `stop`. On a connection, starts its thread
// "lhn:browserconn" and returns true; once `stop` is raised (by an accepted
// shutdown, after its "Closing." reply), returns false. When accepting fails for
// want of descriptors or kernel memory, or the thread cannot be started (that
// connection is then closed), prints "WARNING: Not accepting browser connections
// for a moment: " + the error's text, rests for kAcceptRetryPause (less when
// stopped) and goes on. Other errors of accepting are raised after the DEBUG line
// "accept socket exception: " + text. An error after the accept concerns that
// connection only: its step's DEBUG line where it has one, the thread's WARNING
// line, and the connection closed without a reply. A read error is answered with
// its text and a line; a request cut short (head or body) gets status 400, so
// nothing of it is served. Unless the server listens publicly, a request whose
// Host or Origin names another site gets only refused_reply and a WARNING line.
// Each connection's thread holds the stage's `connections` until it closes, and a
// routed request whose wait the program's stop gives up on (give_up_all, or the
// session table's give_up_waits) gets stopping_reply.
// A request to be routed while the stage's bound of waiting connections is
// reached gets busy_reply at once and the WARNING line "Refused the browser
// request for " + path + ": " + bound + " requests are waiting for their replies
// already". A routed GET or HEAD whose browser leaves before its turn is dropped.
bool serve_browser_connection(const GlobalRefStuff& global, const SessionRegistry& registry, const Socket& listener,
                              const StopSignal& stop, const ServerQueues& queues, const AcceptStage& stage);

}  // namespace lanternhop
