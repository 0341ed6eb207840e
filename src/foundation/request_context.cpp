/*
 * Builds the data of a new session, reads the process settings from the environment, and gives the
 * rest of the program its way into a request context. Most accessors just pick a member out of the
 * nested records. A few do more: reading the state cell, reaching the Lua interpreters and
 * checking that the game is still open throw when their condition fails. Cells are returned by
 * value yet still share their content with the session, whereas accessors returning references are
 * valid only as long as the context passed in.
 */
#include "foundation/request_context.h"

#include "foundation/environment.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/session_id.h"

namespace lanternhop {

SessionDataType make_session_data(Time created, PageLoadLoggerFn pageLoadLogger) {
  // The values are positional and must follow the declaration order of `SessionDataType`; the
  // members after the mutex keep their default initialisers.
  SessionDataType data{
      Cell<OneShot<JsonValue>>(OneShot<JsonValue>()),
      Cell<std::optional<Outcome<JsonValue>>>(std::nullopt),
      Cell<std::optional<JsonValue>>(std::nullopt),
      std::move(pageLoadLogger),
      Cell<StateStoreValue>(StateStoreValue{}),
      LuaInstanceMapHandle(std::make_shared<LuaInstanceMap>()),
      Cell<std::optional<std::string>>(std::nullopt),
      Cell<Time>(created),
      Cell<std::pair<std::int64_t, std::int64_t>>({-1, -1}),
      Cell<std::optional<std::string>>(std::nullopt),
      Cell<bool>(false),
      std::make_shared<std::mutex>(),
  };
  return data;
}

EnvironmentSettings read_environment_settings() {
  EnvironmentSettings s;
  s.listenPublic = env_flag("LANTERNHOP_LISTEN_PUBLIC", false);
  s.storeStateInActionbar = env_flag("LANTERNHOP_STORE_STATE_IN_ACTIONBAR", true);
  // `listenPublic` has to be read before this, as it sets the defaults: a public server neither
  // stores state locally nor launches a browser unless the variables say so. The three settings
  // below follow it with no variable of their own.
  s.storeStateLocally = env_flag("LANTERNHOP_STORE_STATE_LOCALLY", !s.listenPublic);
  s.launchBrowser = env_flag("LANTERNHOP_LAUNCH_BROWSER", !s.listenPublic);
  s.logPageLoads = !s.listenPublic;
  s.localOnlySetting3 = !s.listenPublic;
  s.localOnlySetting4 = !s.listenPublic;
  return s;
}

Cell<std::int64_t> refTimingDepth(const RefType& ref) { return ref.globalRefs.timingDepth; }
Cell<bool> refLuaScriptingBlocked(const RefType& ref) { return ref.globalRefs.luaScriptingBlocked; }
bool refListenPublic(const RefType& ref) { return ref.globalRefs.environmentSettings.listenPublic; }
bool refStoreStateInActionbar(const RefType& ref) {
  return ref.globalRefs.environmentSettings.storeStateInActionbar;
}
void refQueueChatLogAction(const RefType& ref, DatabaseAction action) {
  ref.globalRefs.queueChatLogAction(std::move(action));
}
const Clock& refClock(const RefType& ref) { return *ref.globalRefs.clock; }
const ConnectionType& refConnection(const RefType& ref) { return ref.otherRefs.connection; }
const SessionDataType& refSessionData(const RefType& ref) { return ref.otherRefs.sessionData; }
void refWritePageLoad(const RefType& ref, DatabaseAction action) {
  ref.otherRefs.sessionData.pageLoadLogger(ref, std::move(action));
}
const ProcessRequestFn& refProcessRequest(const RefType& ref) { return ref.processingRefs.processRequest; }
const FetchPageFn& refFetchPage(const RefType& ref) { return ref.processingRefs.fetchPage; }
// Starts the status lookup now and returns the function that yields its result.
std::function<JsonValue()> refApiStatus(const RefType& ref) { return ref.processingRefs.getApiStatus(ref); }
LogQueue refRequestLogQueue(const RefType& ref) { return ref.logRefs.requestLogQueue; }
bool can_read_state(const RefType& ref) { return ref.canReadState; }

Cell<StateStoreValue> read_state_store(const RefType& ref) {
  if (!ref.canReadState) throw LanternhopException::Internal("Invalid state while trying to read");
  return ref.otherRefs.sessionData.stateStore;
}

std::optional<std::string> connection_session_id(const RefType& ref) {
  return session_id_from_cookie(ref.otherRefs.connection.cookie);
}

std::shared_ptr<LuaInstanceMap> LuaInstanceMapHandle::lock() const {
  // Goes through the weak pointer for owning and seen-only handles alike; the returned pointer
  // keeps the map alive while the caller uses it.
  std::shared_ptr<LuaInstanceMap> map = seen_.lock();
  if (!map) throw LanternhopException::Internal("the session's Lua interpreters are gone");
  return map;
}

void clear_lua_instances(const RefType& ref) {
  // Declared before the guard, so the mutex is released before this hold on the map ends.
  std::shared_ptr<LuaInstanceMap> map = ref.otherRefs.sessionData.luaInstances.lock();
  std::lock_guard lock(map->lock);
  map->instances.clear();
}

void require_game_open(const RefType& ref) {
  if (ref.globalRefs.gameClosed.raised())
    throw LanternhopException::Network("the program is stopping: nothing more is sent to the game");
}

}  // namespace lanternhop
