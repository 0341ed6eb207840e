// The program's stop, the same whichever way it was asked for (the shutdown key,
// SIGINT, SIGTERM, SIGHUP) and in both run modes: the work under way is finished,
// within bounds, and everything the program keeps is written before the process
// ends, so that a state change a script was told is written is not lost.
#pragma once

#include <chrono>
#include <vector>

#include "foundation/request_context.h"
#include "proxy/browser_connection.h"
#include "proxy/page_load_databases.h"
#include "proxy/session_table.h"

namespace lanternhop {

struct StopBounds {
  // How long the requests already read and the pages in flight may take.
  std::chrono::milliseconds pages{15000};
  // How long the writing that follows may take: state stores, page-load records,
  // the databases' close, the text logs.
  std::chrono::milliseconds writing{15000};
};

// What the proxy's stop finishes, once the accept loop has ended.
struct ServerStopParts {
  GlobalRefStuff global;
  LogQueue logQueue;
  AcceptStage stage;
  SessionTable sessions;
  OpenPageLoadDatabases pageLoadDatabases;
};

// In order: cuts off the connections still being read; prints "Stopping: <n>
// pages in flight, <m> state stores waiting"; waits for every connection to be
// answered (compressions under way end meanwhile, stopping is raised). Past
// `bounds.pages` the waiting ones get stopping_reply. Then closes the game
// (gameClosed), writes every waiting state store, waits for the page-load records
// of the served pages, closes the page-load and chat-log databases and writes the
// text logs, all within `bounds.writing`; prints "Stopped.". What did not finish
// in time is named in a WARNING line.
void stop_server(const ServerStopParts& parts, StopBounds bounds = {});

// The end of a bot run, whether its script finished, failed or was stopped:
// writes the session's waiting state store, closes the chat-log database and
// writes the text logs, within `bounds.writing`. When the program's stop was
// asked for, frames that with the "Stopping: ..." and "Stopped." lines.
void finish_bot_run(const GlobalRefStuff& global, const LogQueue& logQueue, const ServerSessionType& session,
                    StopBounds bounds = {});

}  // namespace lanternhop
