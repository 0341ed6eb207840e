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
// answered (compressions under way end meanwhile, stopping is raised). Then closes
// the game (gameClosed) and abandons the requests still on the sessions' game
// connections (abandon_game_requests). Past `bounds.pages` the waiting
// connections get stopping_reply, so do requests waiting for a session that is
// being dropped, and each gets a moment to write it. Then sends every waiting
// state store, side by side, each on a connection of its own; waits for the
// page-load records of the pages the game answered, closes the page-load and
// chat-log databases, waits for the stores and writes the text logs, all within
// `bounds.writing`, of which the text logs keep a second whatever the stores take;
// prints "Stopped.". What did not finish in time is named in a WARNING line, a
// store by its character's name.
void stop_server(const ServerStopParts& parts, StopBounds bounds = {});

// The end of a bot run, whether its script finished, failed or was stopped:
// sends the session's waiting state store on a connection of its own, closes the
// chat-log database and writes the text logs, within `bounds.writing`. When the
// program's stop was asked for, frames that with the "Stopping: ..." and
// "Stopped." lines.
void finish_bot_run(const GlobalRefStuff& global, const LogQueue& logQueue, const ServerSessionType& session,
                    StopBounds bounds = {});

}  // namespace lanternhop
