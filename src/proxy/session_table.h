// Game sessions of the proxy: one per game session cookie, each with its two game
// connections (pages, chat) and its session data, kept in the server's session
// table from the first request that names it until it is dropped: as the longest
// unused idle one when the table is over its bound, or with all others when the
// table is emptied. At any moment one session per key does work and stores state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/request_context.h"
#include "foundation/work_count.h"
#include "game/server_request.h"
#include "proxy/game_server_settings.h"
#include "proxy/page_load_databases.h"

namespace lanternhop {

// The most sessions kept at once. A player has one per character in play; the bound
// keeps a flood of made-up session cookies from growing the process without end.
inline constexpr std::size_t kMaxSessions = 100;

// Sessions by session id (the MD5 of the PHPSESSID value; nullopt for every request
// without exactly one). Copies share the table. Thread-safe: one lock guards the
// map, held while a missing session is made, never while one is dropped.
//
// A session is dropped only when it is idle: no request of it is queued or under
// way and no state store waits (its WorkCount holds nothing). So the bound counts
// idle sessions; it may be passed while that many have work, and the table comes
// back to it as they go idle.
class SessionTable {
 public:
  struct Found {
    ServerSessionType session;
    WorkCount::Hold work;  // the caller's work on it, which keeps it until let go
  };

  explicit SessionTable(std::size_t maxSessions = kMaxSessions);

  // The session under `key`, which counts as used now, held for the caller; when
  // there is none, `make` runs under the table's lock and its session is stored.
  // When that puts the table over its bound, the longest unused idle sessions are
  // dropped (drop_session) before this returns. A key whose old session is still
  // being dropped waits for that first, so a new session never loads state that an
  // old one is about to store; once give_up_waits has run, it raises StopRequested
  // instead. An error of `make` leaves the table unchanged.
  Found find_or_make(const std::optional<std::string>& key, const std::function<ServerSessionType()>& make) const;
  // Takes every session out of the table, into those leaving it, and writes the
  // state stores they wait for, side by side. Each is dropped as soon as it is
  // idle: at once, or when its last work ends; until then a request for its key
  // waits in find_or_make, so that the old session's requests never store state
  // over the new one's. Returns once the stores have ended and the idle ones are
  // dropped.
  void clear() const;
  // For the program's stop: every wait in find_or_make, now and later, ends with
  // StopRequested.
  void give_up_waits() const;
  std::size_t size() const;
  // Every session the table holds, and those that left it and wait to be dropped.
  std::vector<ServerSessionType> all_sessions() const;

 private:
  using Key = std::optional<std::string>;
  using Taken = std::vector<std::pair<Key, ServerSessionType>>;
  struct Entry {
    ServerSessionType session;
    std::uint64_t lastUse = 0;
  };
  struct Shared {
    explicit Shared(std::size_t bound) : maxSessions(bound) {}
    const std::size_t maxSessions;
    mutable std::mutex lock;
    std::condition_variable dropped;  // a key left `dropping`
    std::uint64_t uses = 0;
    std::map<Key, Entry> sessions;
    std::set<Key> dropping;
    Taken leaving;  // out of the table, dropped once idle; their keys are in `dropping`
    bool waitsGivenUp = false;
  };
  // Under the lock: takes out what may be dropped now, the idle sessions leaving and
  // the longest unused idle ones past the bound.
  static Taken take_droppable(Shared& shared);
  // Drops the taken sessions outside the lock, then lets their keys be used again.
  static void finish_dropping(Shared& shared, Taken taken);
  // Run when a session's work ends.
  static void drop_what_is_idle(const std::weak_ptr<Shared>& table);
  std::shared_ptr<Shared> shared_;
};

// Writes the state store that a change of the session waits for, if any, by
// `route`. A failure is printed as a WARNING line with the session's character
// and the reason: "Stop: the state of <name> did not reach the game: " by
// StoreRoute::Apart (the program's stop), "Settings of the dropped session of
// <name> not stored: " otherwise.
void write_pending_store(const ServerSessionType& session, StoreRoute route = StoreRoute::Session);

// How many of the sessions have a state store waiting or on its way.
std::size_t pending_store_count(const std::vector<ServerSessionType>& sessions);

// A state store on its way on a thread of its own.
struct StoreUnderWay {
  std::string character;  // whose state it carries
  OneShot<bool> ended;    // filled once it has ended, whatever its outcome
};

// Starts the waiting state store of every session at once, each on a thread
// "lhn:storestate" of its own (inline when none can be started), by `route`, and
// returns them; a failure is printed by write_pending_store.
std::vector<StoreUnderWay> start_pending_stores(const std::vector<ServerSessionType>& sessions, StoreRoute route);

// For the program's stop: the game requests of the sessions' page and chat
// connections, those under way and those to come, fail at once with the error
// "the program is stopping: the game's answer is no longer waited for".
void abandon_game_requests(const std::vector<ServerSessionType>& sessions);

// Lets a session go without losing anything of it: write_pending_store, then the
// workers of its two connections end as soon as they are idle.
void drop_session(const ServerSessionType& session);

// The session table with what its sessions are given: the page-load database
// function and the idle limit of their connections' workers.
struct SessionRegistry {
  SessionTable sessions;
  PageLoadDatabaseFn logDatabaseAction;
  std::chrono::milliseconds workerIdleLimit = kConnectionIdleLimit;
};

// Prints "INFO: Using slow server connections" or "INFO: Using fast server
// connections" by the useSlowHttp cell, then makes the page connection and the chat
// connection of that kind for `connectionKey` (their workers ending after
// `workerIdleLimit` without work) and fresh session data whose page-load logger
// uses `logDatabaseAction`; every time cell starts at one reading of the global
// clock. A failing connection prints "DEBUG: making fast connection exception: "
// (or slow) + text and raises the error.
ServerSessionType make_session(const GlobalRefStuff& global, const std::string& connectionKey,
                               PageLoadDatabaseFn logDatabaseAction,
                               std::chrono::milliseconds workerIdleLimit = kConnectionIdleLimit);

struct FoundSession {
  ServerSessionType session;
  Uri baseUri;
  WorkCount::Hold work;  // the request's hold on the session
};

// Reads the game-server settings, then finds or makes (under the table's lock) the
// session of the Cookie header's session id, held for the request. Raises the
// settings' error before touching the table, and make_session's errors.
FoundSession find_session(const SessionRegistry& registry, const GlobalRefStuff& global,
                          const std::optional<std::string>& cookie);

}  // namespace lanternhop
