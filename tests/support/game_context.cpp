// Request contexts of test game sessions.
#include "support/game_context.h"

#include <chrono>
#include <memory>
#include <mutex>

#include "foundation/program_version.h"
#include "game/keep_alive_connection.h"
#include "game/page_fetch.h"
#include "game/slow_connection.h"

namespace lanternhop::testing {

// The result holds everything a page request reads from its context: the two hooks, the connection
// fields, new session data and the slow-HTTP flag.
RefType make_game_context(const std::string& baseUrl, std::optional<std::string> cookie, ConnectionKind kind,
                          const std::optional<std::string>& connectionKey) {
  std::string key = connectionKey.value_or(baseUrl);
  // One reading of the clock serves both lastRequestTime and the session data, so the two times
  // agree exactly.
  Time created = std::chrono::system_clock::now();
  RefType ref;
  ref.processingRefs.fetchPage = [](const RefType& r, const Uri& uri, const std::optional<FormParams>& params,
                                    bool reloadStatus) { return fetch_game_page(r, uri, params, reloadStatus); };
  ref.processingRefs.getApiStatus = [](const RefType& r) -> std::function<JsonValue()> {
    // The slot is taken when getApiStatus is called, not when the returned function runs, so the
    // wait stays with that slot even if the session is given another in between.
    OneShot<JsonValue> slot = refSessionData(r).apiStatusSlot.get();
    return [slot] { return wait_for_status(slot); };
  };
  ref.otherRefs.connection.cookie = std::move(cookie);
  ref.otherRefs.connection.userAgent = program_version_text() + " (test)";
  ref.otherRefs.connection.serverBaseUri = parse_uri_ref(baseUrl);
  ref.otherRefs.connection.lastRequestTime = Cell<Time>(created);
  ref.otherRefs.connection.connectionTag = "s";
  ref.otherRefs.connection.serverConnection =
      kind == ConnectionKind::KeepAlive ? make_fast_connection(key) : make_slow_connection(key);
  ref.otherRefs.sessionData = make_session_data(created, nullptr);
  // Must match the connection chosen above: true for Http10, false for KeepAlive.
  ref.globalRefs.useSlowHttp.set(kind == ConnectionKind::Http10);
  return ref;
}

RefType with_cookie(RefType ref, std::optional<std::string> cookie) {
  // `ref` is a copy, so the caller's context keeps its own cookie.
  ref.otherRefs.connection.cookie = std::move(cookie);
  return ref;
}

// The zero wait ends the loop on an empty queue instead of blocking.
void run_http_log_actions(const RefType& ref) {
  while (auto action = ref.logRefs.httpLogQueue.pop_for(std::chrono::milliseconds(0))) (*action)();
}

std::size_t cached_lua_instances(const RefType& ref) {
  std::shared_ptr<LuaInstanceMap> map = ref.otherRefs.sessionData.luaInstances.lock();
  std::lock_guard lock(map->lock);
  return map->instances.size();
}

}  // namespace lanternhop::testing
