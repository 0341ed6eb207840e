// The proxy's main: everything that lives for the whole run (log queues and global
// state, the page queue with its single worker, the chat queue with its dispatcher,
// the session table, the table of open page-load databases, the listening socket)
// and the accept loop, which runs on the caller's thread until an accepted
// shutdown. Requests flow one way: accept, read, route, handle, respond.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>

#include "foundation/fetched_page.h"
#include "foundation/request_context.h"
#include "foundation/thread_starter.h"
#include "game/http_message.h"
#include "game/server_request.h"
#include "proxy/orderly_stop.h"
#include "proxy/page_load_databases.h"
#include "proxy/reading_connections.h"
#include "proxy/responses.h"
#include "proxy/session_table.h"

namespace lanternhop {

// A page or chat handler: the reply to one routed request. May raise. The form is
// handed over, so a handler can pass it on without a copy.
using RequestHandler =
    std::function<HttpResponse(const Uri& uri, std::optional<FormParams> formParams, const RefType& context)>;

// The bounds that keep the server's memory, descriptors and threads in check.
struct ServerLimits {
  // Unset: reading_bound_for the soft limit of open descriptors at start.
  std::optional<std::size_t> maxConnectionsBeingRead;
  // Unset: waiting_bound_for the soft limit of open descriptors at start.
  std::optional<std::size_t> maxConnectionsWaiting;
  // Unset: open_database_bound_for the soft limit of open descriptors at start.
  std::optional<std::size_t> maxOpenPageLoadDatabases;
  std::chrono::milliseconds pageLoadDatabaseIdleLimit = kPageLoadDatabaseIdleLimit;
  std::size_t maxSessions = kMaxSessions;
  // How long a session's connection workers wait for work before they end.
  std::chrono::milliseconds workerIdleLimit = kConnectionIdleLimit;
  // How long the stop waits for the pages in flight and then for the writing.
  StopBounds stop;
};

// What the server calls but other parts provide, and where it keeps its files.
struct ServerCollaborators {
  // The data-file update, run once on "lhn:updatedatafiles" at start.
  std::function<void()> updateDataFiles;
  // Asked for the connection kind when LANTERNHOP_USE_HTTP10 is not exactly "1" or "0".
  std::function<bool()> useHttp10;
  std::filesystem::path textLogDirectory = "logs/info";
  // Called on the accepting thread once the server listens, with the port it got
  // and the process record; may be empty.
  std::function<void(int port, const GlobalRefStuff& global)> listening;
  ServerLimits limits;
  // Starts the threads of single requests (browser connections, chat requests);
  // empty: fork_labelled.
  ThreadStarter startThread;
  // The program's stop: an accepted shutdown raises it, and so may anyone else
  // (a signal); the server then ends its accept loop and stops.
  StopSignal stop;
};

// The listening port, asked for only when the socket is made, so that a setting
// that does not read fails there, after the log queues, the global state and the
// worker threads exist. May raise.
using PortSource = std::function<int()>;

// Builds, in order: the log queues and global state, the server's own context, the
// page queue and its worker "lhn:mvseq", the chat queue and its dispatcher
// "lhn:mvchat", the session table, the table of open page-load databases, the
// listening socket (all interfaces when listenPublic, else loopback; port 0 picks a
// free one), the thread "lhn:updatedatafiles", the browser launch on
// "lhn:launchlanternhop" when launchBrowser; then runs the accept loop. Once the
// stop is raised (an accepted shutdown, a signal) closes the listening socket,
// prints "Shutting down.", runs the orderly stop (stop_server, with the limits'
// bounds) and returns. Pages already queued past the stop's bound, and chat
// requests then, get stopping_reply without their handler. Errors of start-up (the
// port's among them) and of the accept loop (after the DEBUG line "do_loop
// exception: " + text) are raised; threads already started keep running. The page
// worker and the chat dispatcher only make replies: each connection's own thread
// writes its reply, so no browser holds up another's. A page that finds the page
// worker idle is served on its connection's thread, as "lhn:mvseq" until its reply
// is made.
void run_server(RequestHandler pageHandler, RequestHandler chatHandler, const PortSource& port,
                const ServerCollaborators& collaborators);

// Calls the responder with the action's response, or, when the action raises a
// std::exception, with status 500, Content-Type "text/plain; charset=UTF-8",
// Cache-Control "no-cache" and the body "Error:\n\n" + the error text. An error of
// the responder is printed as "WARNING: send_response exception: " + text. Raises
// nothing of the std::exception kind; anything else (which no part of the program
// raises) passes through, unanswered.
void send_response(const Responder& respond, const std::function<HttpResponse()>& action);

// Runs `serveOne` again and again while it returns true.
void do_loop(const std::function<bool()>& serveOne);

}  // namespace lanternhop
