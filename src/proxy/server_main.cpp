// The server main, its page worker and chat dispatcher; relies on the global state,
// the browser connections, routing and the page-load database table.
#include "proxy/server_main.h"

#include "foundation/browser_launch.h"
#include "foundation/console_log.h"
#include "foundation/labelled_thread.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/stop_signal.h"
#include "foundation/text_logs.h"
#include "foundation/timing_log.h"
#include "game/browser_http.h"
#include "game/connection_probe.h"
#include "proxy/browser_connection.h"
#include "proxy/global_state.h"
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

// One page request at a time, in queue order, for every session: each is answered
// before the next is taken.
void start_page_worker(const RequestQueue& pageQueue, const RequestHandler& pageHandler, const RefType& serverRef) {
  fork_labelled("lhn:mvseq", [pageQueue, pageHandler, serverRef] {
    for (;;) {
      QueuedRequest item = pageQueue.pop();
      std::string uriText = uri_to_string(item.uri);
      send_response(item.responder, [&] {
        return log_and_rethrow("sequence response for: " + uriText, [&] {
          log_downloaded_file(serverRef, "proxy:" + uriText, item.formParams);
          log_timing_value(serverRef, "request", item.uri);
          return log_timing(serverRef, "creating response for: " + uriText,
                            [&] { return pageHandler(item.uri, item.formParams, item.context); });
        });
      });
    }
  });
}

// Every chat request on a thread of its own, so chat never waits for pages or for
// other chat requests.
void start_chat_dispatcher(const RequestQueue& chatQueue, const RequestHandler& chatHandler) {
  fork_labelled("lhn:mvchat", [chatQueue, chatHandler] {
    for (;;) {
      QueuedRequest item = chatQueue.pop();
      fork_labelled("lhn:mvchattry", [item, chatHandler] {
        send_response(item.responder, [&] {
          return log_and_rethrow("chat response for: " + uri_to_string(item.uri),
                                 [&] { return chatHandler(item.uri, item.formParams, item.context); });
        });
      });
    }
  });
}

}  // namespace

void send_response(const Responder& respond, const std::function<HttpResponse()>& action) {
  HttpResponse response = response_or_error(action);
  try {
    respond(response);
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
  const GlobalRefStuff& global = state.global;

  RefType serverRef;
  serverRef.logRefs = LogRefStuff{state.channels.logQueue, state.channels.logQueue};
  serverRef.globalRefs = global;

  RequestQueue pageQueue;
  start_page_worker(pageQueue, pageHandler, serverRef);
  RequestQueue chatQueue;
  start_chat_dispatcher(chatQueue, chatHandler);
  SessionTable sessions;
  OpenPageLoadDatabases pageLoadDatabases;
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

  SessionRegistry registry{sessions, page_load_database_function(pageLoadDatabases)};
  ServerQueues queues{pageQueue, chatQueue, state.channels.logQueue, state.channels.discardQueue};
  StopSignal stop;
  log_and_rethrow("do_loop", [&] {
    do_loop([&] { return serve_browser_connection(global, registry, listener, stop, queues); });
  });
  log_plain("Shutting down.");
}

}  // namespace lanternhop
