// Session creation and lookup; relies on the game layer's two connection kinds and
// the page-load logger.
#include "proxy/session_table.h"

#include "foundation/console_log.h"
#include "foundation/labelled_thread.h"
#include "foundation/session_id.h"
#include "game/keep_alive_connection.h"
#include "game/slow_connection.h"
#include "proxy/page_load_logger.h"

namespace lanternhop {

SessionTable::SessionTable() : shared_(std::make_shared<Shared>()) {}

ServerSessionType SessionTable::find_or_make(const std::optional<std::string>& key,
                                             const std::function<ServerSessionType()>& make) const {
  std::lock_guard lock(shared_->lock);
  if (auto found = shared_->sessions.find(key); found != shared_->sessions.end()) return found->second;
  ServerSessionType session = make();
  shared_->sessions.emplace(key, session);
  return session;
}

void SessionTable::clear() const {
  std::lock_guard lock(shared_->lock);
  shared_->sessions.clear();
}

std::size_t SessionTable::size() const {
  std::lock_guard lock(shared_->lock);
  return shared_->sessions.size();
}

ServerSessionType make_session(const GlobalRefStuff& global, const std::string& connectionKey,
                               PageLoadDatabaseFn logDatabaseAction) {
  bool slow = global.useSlowHttp.get();
  log_info(slow ? "Using slow server connections" : "Using fast server connections");
  auto make_connection = [&] {
    return slow ? log_and_rethrow("making slow connection", [&] { return make_slow_connection(connectionKey); })
                : log_and_rethrow("making fast connection", [&] { return make_fast_connection(connectionKey); });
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
    return make_session(global, target.connectionKey, registry.logDatabaseAction);
  });
  return FoundSession{std::move(session), std::move(target.baseUri)};
}

}  // namespace lanternhop
