// Session creation, lookup and dropping; relies on the game layer's two connection
// kinds, the state storage and the page-load logger.
#include "proxy/session_table.h"

#include <algorithm>

#include "foundation/console_log.h"
#include "foundation/labelled_thread.h"
#include "foundation/session_id.h"
#include "game/keep_alive_connection.h"
#include "game/slow_connection.h"
#include "game/state_storage.h"
#include "proxy/page_load_logger.h"

namespace lanternhop {

SessionTable::SessionTable(std::size_t maxSessions)
    : shared_(std::make_shared<Shared>(std::max<std::size_t>(maxSessions, 1))) {}

ServerSessionType SessionTable::find_or_make(const std::optional<std::string>& key,
                                             const std::function<ServerSessionType()>& make) const {
  std::map<Key, Entry> taken;
  ServerSessionType session;
  {
    std::unique_lock lock(shared_->lock);
    shared_->dropped.wait(lock, [&] { return !shared_->dropping.contains(key); });
    if (auto found = shared_->sessions.find(key); found != shared_->sessions.end()) {
      found->second.lastUse = ++shared_->uses;
      return found->second.session;
    }
    session = make();
    shared_->sessions.emplace(key, Entry{session, ++shared_->uses});
    while (shared_->sessions.size() > shared_->maxSessions) {
      auto oldest = std::min_element(shared_->sessions.begin(), shared_->sessions.end(),
                                     [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
      shared_->dropping.insert(oldest->first);
      taken.insert(shared_->sessions.extract(oldest));
    }
  }
  finish_dropping(std::move(taken));
  return session;
}

void SessionTable::clear() const {
  std::map<Key, Entry> taken;
  {
    std::lock_guard lock(shared_->lock);
    for (const auto& [key, entry] : shared_->sessions) shared_->dropping.insert(key);
    taken.swap(shared_->sessions);
  }
  finish_dropping(std::move(taken));
}

void SessionTable::finish_dropping(std::map<Key, Entry> taken) const {
  if (taken.empty()) return;
  for (const auto& [key, entry] : taken) drop_session(entry.session);
  {
    std::lock_guard lock(shared_->lock);
    for (const auto& [key, entry] : taken) shared_->dropping.erase(key);
  }
  shared_->dropped.notify_all();
}

std::size_t SessionTable::size() const {
  std::lock_guard lock(shared_->lock);
  return shared_->sessions.size();
}

void drop_session(const ServerSessionType& session) {
  try {
    store_pending_settings(session.sessionData);
  } catch (const std::exception& error) {
    log_warning("Settings of a dropped session not stored: " + error_text(error));
  }
  session.pageConnection->requests.retire();
  session.chatConnection->requests.retire();
}

ServerSessionType make_session(const GlobalRefStuff& global, const std::string& connectionKey,
                               PageLoadDatabaseFn logDatabaseAction, std::chrono::milliseconds workerIdleLimit) {
  bool slow = global.useSlowHttp.get();
  log_info(slow ? "Using slow server connections" : "Using fast server connections");
  auto make_connection = [&] {
    if (slow)
      return log_and_rethrow("making slow connection",
                             [&] { return make_slow_connection(connectionKey, ExchangeLimits{}, workerIdleLimit); });
    KeepAliveOptions options;
    options.idleLimit = workerIdleLimit;
    return log_and_rethrow("making fast connection", [&] { return make_fast_connection(connectionKey, options); });
  };
  std::shared_ptr<ServerConnection> pageConnection = make_connection();
  std::shared_ptr<ServerConnection> chatConnection = make_connection();
  Time created = global.clock->now();
  return ServerSessionType{
      chatConnection,
      pageConnection,
      Cell<Time>(created),
      Cell<Time>(created),
      make_session_data(created, make_page_load_logger(global, std::move(logDatabaseAction))),
  };
}

FoundSession find_session(const SessionRegistry& registry, const GlobalRefStuff& global,
                          const std::optional<std::string>& cookie) {
  ServerTarget target = server_settings();
  ServerSessionType session = registry.sessions.find_or_make(session_id_from_cookie(cookie), [&] {
    return make_session(global, target.connectionKey, registry.logDatabaseAction, registry.workerIdleLimit);
  });
  return FoundSession{std::move(session), std::move(target.baseUri)};
}

}  // namespace lanternhop
