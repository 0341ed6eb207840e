// Game sessions of the proxy: one per game session cookie, each with its two game
// connections (pages, chat) and its session data, kept in the server's session
// table from the first request that names it until the table is emptied.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/request_context.h"
#include "proxy/game_server_settings.h"
#include "proxy/page_load_databases.h"

namespace lanternhop {

// Sessions by session id (the MD5 of the PHPSESSID value; nullopt for every request
// without exactly one). Copies share the table. Thread-safe: one lock guards the
// map, held while a missing session is made.
class SessionTable {
 public:
  SessionTable();

  // The session under `key`; when there is none, `make` runs under the table's lock
  // and its session is stored. An error of `make` leaves the table unchanged.
  ServerSessionType find_or_make(const std::optional<std::string>& key,
                                 const std::function<ServerSessionType()>& make) const;
  // Drops every session (their connections are not closed).
  void clear() const;
  std::size_t size() const;

 private:
  struct Shared {
    mutable std::mutex lock;
    std::map<std::optional<std::string>, ServerSessionType> sessions;
  };
  std::shared_ptr<Shared> shared_;
};

// The session table with the page-load database function its sessions are given.
struct SessionRegistry {
  SessionTable sessions;
  PageLoadDatabaseFn logDatabaseAction;
};

// Prints "INFO: Using slow server connections" or "INFO: Using fast server
// connections" by the useSlowHttp cell, then makes the page connection and the chat
// connection of that kind for `connectionKey` and fresh session data whose
// page-load logger uses `logDatabaseAction`; every time cell starts at one reading
// of the global clock. A failing connection prints "DEBUG: making fast connection
// exception: " (or slow) + text and raises the error.
ServerSessionType make_session(const GlobalRefStuff& global, const std::string& connectionKey,
                               PageLoadDatabaseFn logDatabaseAction);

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
