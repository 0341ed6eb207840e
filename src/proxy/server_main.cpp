// The server main, its page worker and chat dispatcher; relies on the global state,
// the browser connections, routing and the page-load database table.
#include "proxy/server_main.h"

#include <sys/resource.h>

#include <limits>
#include <system_error>

#include "foundation/browser_launch.h"
#include "foundation/console_log.h"
#include "foundation/labelled_thread.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/log_value_cut.h"
#include "foundation/stop_signal.h"
#include "foundation/text_logs.h"
#include "foundation/timing_log.h"
#include "game/browser_http.h"
#include "game/connection_probe.h"
#include "proxy/browser_connection.h"
#include "proxy/global_state.h"
#include "proxy/orderly_stop.h"
#include "proxy/page_load_databases.h"
#include "proxy/request_routing.h"
#include "proxy/session_table.h"

namespace lanternhop {
namespace {

HttpResponse error_response(const std::string& errorText) {
  return make_response("500", {{"Content-Type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-cache"}},
                       "Error:\n\n" + errorText);
}

HttpResponse response_or_error(const std::function<HttpResponse()>& action) {
  try {
    return action();
  } catch (const std::exception& error) {
    return error_response(error_text(error));
  }
}

// Once the game is closed for the stop, a queued request is answered without its
// handler, which would go to the game.
bool answered_as_stopped(const QueuedRequest& item) {
  if (!item.context.globalRefs.gameClosed.raised()) return false;
  send_response(item.responder, [] { return stopping_reply(); });
  return true;
}

// One page request at a time, in queue order, for every session: each reply is
// made and handed to its connection before the next request is taken.
// A fetch whose browser has left is dropped on its turn, so a flood of requests
// whose senders close at once is worked off without a game request each.
void start_page_worker(const PageQueue& pageQueue, const RequestHandler& pageHandler, const RefType& serverRef) {
  pageQueue.serve_with([pageHandler, serverRef](QueuedRequest& item) {
    if (answered_as_stopped(item)) return;
    if (item.abandoned && item.abandoned()) {
      // The path only: a query may carry the session's pwd.
      log_info("Web browser closed connection before its page was served: " + cut_log_value(item.uri.path));
      send_response(item.responder, [] {
        return text_reply("The browser closed its connection before the page was served.", "503");
      });
      return;
    }
    send_response(item.responder, [&] {
      std::string uriText = logged_uri_text(item.uri);
      return log_and_rethrow("sequence response for: " + uriText, [&] {
        log_downloaded_file(serverRef, "proxy:" + uri_to_string(item.uri), item.formParams);
        log_timing_value(serverRef, "request", item.uri);
        return log_timing(serverRef, "creating response for: " + uriText,
                          [&] { return pageHandler(item.uri, std::move(item.formParams), item.context); });
      });
    });
  });
}

// Every chat request on a thread of its own, so chat never waits for pages or for
// other chat requests. A request whose thread cannot be started is answered with
// that error; the dispatcher goes on.
void start_chat_dispatcher(const RequestQueue& chatQueue, const RequestHandler& chatHandler,
                           const ThreadStarter& startThread) {
  fork_labelled("lhn:mvchat", [chatQueue, chatHandler, startThread] {
    for (;;) {
      QueuedRequest item = chatQueue.pop();
      if (answered_as_stopped(item)) continue;
      const std::string label = "chat response for: " + uri_to_string(item.uri);
      std::function<void()> task = [item, chatHandler, label] {
        send_response(item.responder, [&] {
          return log_and_rethrow(label, [&] { return chatHandler(item.uri, item.formParams, item.context); });
        });
      };
      try {
        if (startThread)
          startThread("lhn:mvchattry", std::move(task));
        else
          fork_labelled("lhn:mvchattry", std::move(task));
      } catch (const std::system_error& error) {
        send_response(item.responder, [&]() -> HttpResponse {
          return log_and_rethrow(label, [&]() -> HttpResponse {
            throw LanternhopException::Internal("cannot start a thread for the request: " + error_text(error));
          });
        });
      }
    }
  });
}

// The soft limit of open descriptors in force; the usual one when it cannot be read.
std::size_t open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

void send_response(const Responder& respond, const std::function<HttpResponse()>& action) {
  HttpResponse response = response_or_error(action);
  try {
    respond(std::move(response));
  } catch (const std::exception& error) {
    log_warning("send_response exception: " + error_text(error));
  }
}

void do_loop(const std::function<bool()>& serveOne) {
  while (serveOne()) {
  }
}

void run_server(RequestHandler pageHandler, RequestHandler chatHandler, const PortSource& port,
                const ServerCollaborators& collaborators) {
  ProcessLogState state = setup_log_channels_and_global_state(
      collaborators.useHttp10 ? collaborators.useHttp10 : std::function<bool()>(use_http10),
      collaborators.textLogDirectory);
  // Before anything copies the global state: every copy sees the one stop.
  state.global.stopping = collaborators.stop;
  const GlobalRefStuff& global = state.global;

  RefType serverRef;
  serverRef.logRefs = LogRefStuff{state.channels.logQueue, state.channels.logQueue};
  serverRef.globalRefs = global;

  PageQueue pageQueue;
  start_page_worker(pageQueue, pageHandler, serverRef);
  RequestQueue chatQueue;
  start_chat_dispatcher(chatQueue, chatHandler, collaborators.startThread);
  const ServerLimits& limits = collaborators.limits;
  const std::size_t openFiles = open_file_limit();
  SessionTable sessions(limits.maxSessions);
  OpenPageLoadDatabases pageLoadDatabases(
      PageLoadDatabaseLimits{limits.pageLoadDatabaseIdleLimit,
                             limits.maxOpenPageLoadDatabases.value_or(open_database_bound_for(openFiles))});
  // Routed contexts copy the global state later, so the log archive reaches the
  // writers of open page-load databases through it.
  state.global.foldInPageLoadDatabase = fold_in_function(pageLoadDatabases);
  state.global.holdPageLoadDatabase = hold_function(pageLoadDatabases);

  Socket listener = mklistensocket(global.environmentSettings.listenPublic, port());
  int listeningPort = socket_port(listener);

  fork_labelled("lhn:updatedatafiles", [update = collaborators.updateDataFiles] {
    if (update) update();
  });
  if (global.environmentSettings.launchBrowser)
    fork_labelled("lhn:launchlanternhop", [listeningPort] { launch_browser(listeningPort); });
  if (collaborators.listening) collaborators.listening(listeningPort, global);

  SessionRegistry registry{sessions, page_load_database_function(pageLoadDatabases), limits.workerIdleLimit};
  ServerQueues queues{pageQueue, chatQueue, state.channels.logQueue, state.channels.discardQueue};
  AcceptStage accepting{listeningPort,
                        ReadingConnections(limits.maxConnectionsBeingRead.value_or(reading_bound_for(openFiles))),
                        collaborators.startThread,
                        WaitingConnections(limits.maxConnectionsWaiting.value_or(waiting_bound_for(openFiles))),
                        WorkCount()};
  log_and_rethrow("do_loop", [&] {
    do_loop([&] { return serve_browser_connection(global, registry, listener, global.stopping, queues, accepting); });
  });
  listener.close();
  log_plain("Shutting down.");
  stop_server(ServerStopParts{global, state.channels.logQueue, accepting, sessions, pageLoadDatabases}, limits.stop);
}

}  // namespace lanternhop
