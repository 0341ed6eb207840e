// Game sessions of the proxy: one per game session cookie, each with its two game
// connections (pages, chat) and its session data, kept in the server's session
// table from the first request that names it until it is dropped: as the longest
// unused one when the table is full, or with all others when the table is emptied.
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

#include "foundation/request_context.h"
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
class SessionTable {
 public:
  explicit SessionTable(std::size_t maxSessions = kMaxSessions);

  // The session under `key`, which counts as used now; when there is none, `make`
  // runs under the table's lock and its session is stored. When that puts the table
  // over its bound, the longest unused session is dropped (drop_session) before
  // this returns. A key whose dropped session is still being dropped waits for that
  // first, so a new session never loads state that an old one is about to store. An
  // error of `make` leaves the table unchanged.
  ServerSessionType find_or_make(const std::optional<std::string>& key,
                                 const std::function<ServerSessionType()>& make) const;
  // Drops every session; returns once each is dropped.
  void clear() const;
  std::size_t size() const;

 private:
  using Key = std::optional<std::string>;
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
  };
  // Drops the taken sessions outside the lock, then lets their keys be used again.
  void finish_dropping(std::map<Key, Entry> taken) const;
  std::shared_ptr<Shared> shared_;
};

// Lets a session go without losing anything of it: the state store that a change
// waits for is written first (a failure of it is printed as a WARNING line), then
// the workers of its two connections end as soon as they are idle. A request of the
// session still under way is served to its end.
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
};

// Reads the game-server settings, then finds or makes (under the table's lock) the
// session of the Cookie header's session id. Raises the settings' error before
// touching the table, and make_session's errors.
FoundSession find_session(const SessionRegistry& registry, const GlobalRefStuff& global,
                          const std::optional<std::string>& cookie);

}  // namespace lanternhop
