// The stop's steps; relies on the counts and closers that the server and the
// session table keep for it.
#include "proxy/orderly_stop.h"

#include <algorithm>
#include <string>

#include "foundation/console_log.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/log_channels.h"
#include "foundation/stop_signals.h"

namespace lanternhop {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long the connections given up on get to write their error pages.
constexpr std::chrono::milliseconds kGiveUpWrite{2000};

std::string counted(std::size_t count, const std::string& one, const std::string& many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string seconds_text(std::chrono::milliseconds bound) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) + " s";
}

void announce(std::size_t pages, std::size_t stores) {
  log_plain("Stopping: " + std::to_string(pages) + " pages in flight, " + std::to_string(stores) +
            " state stores waiting");
}

// What the text logs keep of the writing's time, whatever the stores take.
constexpr std::chrono::milliseconds kTextLogShare{1000};

// Whatever the stop left unwritten is named; every step has its deadline. The
// stores went out first, side by side, and are waited for last, so that one hung
// at the game takes nothing of the time of the closing.
void write_what_is_kept(const GlobalRefStuff& global, const LogQueue& logQueue,
                        const std::vector<StoreUnderWay>& stores, const OpenPageLoadDatabases* databases,
                        SteadyClock::time_point deadline, std::chrono::milliseconds bound) {
  if (databases) {
    if (!global.pageLoadRecords.wait_until_idle(deadline))
      log_warning("Stop: " + counted(global.pageLoadRecords.count(), "page-load record", "page-load records") +
                  " did not reach the database in time");
    close_all_page_load_databases(*databases, deadline);
  }
  if (global.closeChatLog) {
    try {
      if (!global.closeChatLog().wait_until(deadline))
        log_warning("Stop: the chat log was not closed in time");
    } catch (const std::exception& error) {
      log_warning("Stop: the chat log was not closed cleanly: " + error_text(error));
    }
  }
  const SteadyClock::time_point storesDeadline = std::max(SteadyClock::now(), deadline - kTextLogShare);
  for (const StoreUnderWay& store : stores)
    if (!store.ended.wait_until(storesDeadline))
      log_warning("Stop: the state of " + store.character + " did not reach the game: it was still on its way when the " +
                  seconds_text(bound) + " for writing ran out");
  if (!wait_for_log_queue(logQueue, std::max(deadline, SteadyClock::now() + kTextLogShare)))
    log_warning("Stop: the text logs were not all written in time");
  flush_held_console_lines();
}

}  // namespace

void stop_server(const ServerStopParts& parts, StopBounds bounds) {
  const SteadyClock::time_point start = SteadyClock::now();
  const GlobalRefStuff& global = parts.global;
  parts.stage.reading.cut_all();
  // Before the announcement, which a second signal may follow at once.
  set_unwritten_report([parts] {
    return counted(parts.stage.waiting.size(), "page", "pages") + " in flight, " +
           counted(pending_store_count(parts.sessions.all_sessions()), "state store", "state stores") + ", " +
           counted(parts.global.pageLoadRecords.count(), "page-load record", "page-load records");
  });
  announce(parts.stage.waiting.size(), pending_store_count(parts.sessions.all_sessions()));

  const bool served = parts.stage.connections.wait_until_idle(start + bounds.pages);
  // From now on only the state stores reach the game, each on a connection of its
  // own; pages still waiting are answered without it, and a request hung at the
  // game holds up nothing.
  global.gameClosed.raise();
  abandon_game_requests(parts.sessions.all_sessions());
  if (!served) {
    log_warning("Stop: " + counted(parts.stage.waiting.size(), "request was", "requests were") +
                " not answered within " + seconds_text(bounds.pages) + "; they get an error page");
    parts.stage.waiting.give_up_all();
    parts.sessions.give_up_waits();
    parts.stage.connections.wait_until_idle(SteadyClock::now() + kGiveUpWrite);
  }
  const SteadyClock::time_point deadline = SteadyClock::now() + bounds.writing;
  const std::vector<StoreUnderWay> stores = start_pending_stores(parts.sessions.all_sessions(), StoreRoute::Apart);
  if (!global.archiving.wait_until_idle(deadline))
    log_warning("Stop: a compression of old page-load logs did not end in time");
  write_what_is_kept(global, parts.logQueue, stores, &parts.pageLoadDatabases, deadline, bounds.writing);
  // It refers to the whole server, which a server run in a test outlives.
  set_unwritten_report(nullptr);
  log_plain("Stopped.");
}

void finish_bot_run(const GlobalRefStuff& global, const LogQueue& logQueue, const ServerSessionType& session,
                    StopBounds bounds) {
  const bool stopping = global.stopping.raised();
  if (stopping) {
    set_unwritten_report([session] {
      return counted(pending_store_count({session}), "state store", "state stores");
    });
    announce(0, pending_store_count({session}));
  }
  const SteadyClock::time_point deadline = SteadyClock::now() + bounds.writing;
  write_what_is_kept(global, logQueue, start_pending_stores({session}, StoreRoute::Apart), nullptr, deadline,
                     bounds.writing);
  set_unwritten_report(nullptr);
  if (stopping) log_plain("Stopped.");
}

}  // namespace lanternhop
