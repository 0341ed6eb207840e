// The records every request carries: the request context (RefType) and the
// session and process records it points into. Records are plain values copied
// freely; everything that changes lives in the cells, slots, locks and queues they
// hold, so copies of a record see one another's changes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/blocking_queue.h"
#include "foundation/cell.h"
#include "foundation/clock.h"
#include "foundation/fetched_page.h"
#include "foundation/json_value.h"
#include "foundation/known_secrets.h"
#include "foundation/lua_instance_key.h"
#include "foundation/one_shot.h"
#include "foundation/outcome.h"
#include "foundation/stop_signal.h"
#include "foundation/uri.h"
#include "foundation/work_count.h"

namespace lanternhop {

// Defined by the layers that own them; the records only carry them.
class Database;            // the SQLite binding's open database
struct ServerConnection;   // a session's game-server request queue
struct TextLogFile;        // an open, line-buffered text log
struct ProcessedResult;    // what the page and chat processors yield

using Time = std::chrono::system_clock::time_point;
using LogAction = std::function<void()>;
using LogQueue = BlockingQueue<LogAction>;
using DatabaseAction = std::function<void(Database&)>;

struct RefType;

struct LogRefStuff {
  LogQueue requestLogQueue;
  LogQueue httpLogQueue;
};

// What `fetchPage` yields: waiting actions for the page, for the status slot that
// belongs to the fetch, and for the status object in that slot. Each may run any
// number of times from any thread, yields the same outcome every time, and ends
// with an error (the fetch's own, or a clear one after a generous time limit).
struct FetchWaiters {
  std::function<FetchedPage()> waitPage;
  std::function<JsonValue()> waitStatus;
  std::function<OneShot<JsonValue>()> waitStatusSlot;
};

// The form is handed over: it may be as large as a request.
using ProcessRequestFn = std::function<std::function<std::shared_ptr<ProcessedResult>()>(
    const RefType&, const Uri&, std::optional<FormParams>)>;
using FetchPageFn =
    std::function<FetchWaiters(const RefType&, const Uri&, const std::optional<FormParams>&, bool reloadStatus)>;
using GetApiStatusFn = std::function<std::function<JsonValue()>(const RefType&)>;

struct ProcessingRefStuff {
  ProcessRequestFn processRequest;
  FetchPageFn fetchPage;
  GetApiStatusFn getApiStatus;
};

struct ConnectionType {
  std::optional<std::string> cookie;
  std::string userAgent;
  Uri serverBaseUri;
  Cell<Time> lastRequestTime;
  std::string connectionTag;  // "s" page, "c" chat, "b" bot script
  std::shared_ptr<ServerConnection> serverConnection;
};

using StateSet = std::map<std::string, std::string>;

enum class StateSetName { Request, Session, Character, Ascension, Day };
inline constexpr std::array<const char*, 5> kStateSetNames = {"request", "session", "character", "ascension",
                                                             "day"};

struct StateIdentity {
  std::string characterName;
  std::int64_t ascension = -1;
  std::int64_t day = -1;
  std::string sessionId;
  bool operator==(const StateIdentity&) const = default;
};

struct StateStoreValue {
  StateIdentity identity;
  std::array<StateSet, 5> sets;  // in the order of StateSetName
  StateSet& set(StateSetName name) { return sets[static_cast<std::size_t>(name)]; }
  const StateSet& set(StateSetName name) const { return sets[static_cast<std::size_t>(name)]; }
};

// The session's prepared Lua interpreters, behind one lock held for a whole
// read-modify-write (a missing interpreter is made under it).
struct LuaInstanceMap {
  std::mutex lock;
  std::map<LuaInstanceKey, std::shared_ptr<LuaInstance>> instances;
};

// The session's hold on its interpreter map. The session's contexts own the map;
// the copies of a context that an interpreter keeps for its functions only see it,
// since the map owns the interpreter and owning it back would keep both forever.
class LuaInstanceMapHandle {
 public:
  LuaInstanceMapHandle() = default;
  explicit LuaInstanceMapHandle(std::shared_ptr<LuaInstanceMap> map) : owned_(map), seen_(map) {}
  // The same map, no longer kept alive by this handle.
  LuaInstanceMapHandle seen_only() const {
    LuaInstanceMapHandle handle(*this);
    handle.owned_.reset();
    return handle;
  }
  // The map; raises an internal error when there is none or the session's own
  // contexts are gone.
  std::shared_ptr<LuaInstanceMap> lock() const;

 private:
  std::shared_ptr<LuaInstanceMap> owned_;
  std::weak_ptr<LuaInstanceMap> seen_;
};

using PageLoadLoggerFn = std::function<void(const RefType&, DatabaseAction)>;

// Folds the write-ahead log of a page-load database (its file name in the directory
// of kind "sqlite3 log") into the file; true when this process had it open.
using FoldInFn = std::function<bool(const std::string& fileName)>;

// Held while a page-load database is archived; dropping it lets the rows that came
// for the database meanwhile go on to it.
class LogDatabaseHold {
 public:
  virtual ~LogDatabaseHold() = default;
};

// Closes a page-load database (its file name in the directory of kind "sqlite3 log")
// for archiving: what its writer holds is written, the write-ahead log folded in and
// the file closed, and rows for it wait until the hold is dropped.
using HoldLogDatabaseFn = std::function<std::unique_ptr<LogDatabaseHold>(const std::string& fileName)>;

// Which connection a state store goes by.
enum class StoreRoute {
  Session,  // the session's own page connection
  Apart,    // a new connection of its own, for the program's stop
};

// A state store that a change of the session's state waits for, holding the
// session meanwhile: from the change until a store that carries it has ended.
struct PendingStore {
  std::function<void(StoreRoute route)> store;
  WorkCount::Hold work;
  // The program's stop: a store that fails once it is raised stays waiting, for
  // the stop to send it itself.
  StopSignal stopping{};
};

struct SessionDataType {
  Cell<OneShot<JsonValue>> apiStatusSlot;
  Cell<std::optional<Outcome<JsonValue>>> lastApiStatusResult;
  Cell<std::optional<JsonValue>> lastApiStatus;
  PageLoadLoggerFn pageLoadLogger;
  Cell<StateStoreValue> stateStore;
  LuaInstanceMapHandle luaInstances;
  Cell<std::optional<std::string>> lastStoredState;
  Cell<Time> lastStateStoreTime;
  Cell<std::pair<std::int64_t, std::int64_t>> serverStoreCount;
  Cell<std::optional<std::string>> cachedActionbar;
  // True once the stored sets of the state cell's identity were loaded from the
  // game; until then nothing may be stored over what the game holds.
  Cell<bool> stateLoaded;
  // Held by every load and store of the state on the game server, so that two of
  // them never run at once.
  std::shared_ptr<std::mutex> stateStorageLock;
  // The store a change of the state is waiting for, so that a session that is
  // dropped can write it at once, and the program's stop knows of it until it has
  // ended; empty when none waits.
  Cell<std::shared_ptr<const PendingStore>> pendingStore{};
  // What holds the session: its requests, their threads and its pending store.
  WorkCount work{};
  // Keeps the pwd of the session's latest status known to the masking of log
  // lines for as long as the session's data lives; empty before its first status.
  Cell<std::shared_ptr<const KnownSecretHold>> pwdHold{};
};

// A fresh session's data, every time cell starting at `created`.
SessionDataType make_session_data(Time created, PageLoadLoggerFn pageLoadLogger);

struct ServerSessionType {
  std::shared_ptr<ServerConnection> chatConnection;
  std::shared_ptr<ServerConnection> pageConnection;
  Cell<Time> chatLastRequestTime;
  Cell<Time> pageLastRequestTime;
  SessionDataType sessionData;
};

struct EnvironmentSettings {
  bool storeStateInActionbar = true;
  bool storeStateLocally = true;
  bool logPageLoads = true;
  bool localOnlySetting3 = true;
  bool localOnlySetting4 = true;
  bool listenPublic = false;
  bool launchBrowser = true;
};

// Reads the four variables once, in their fixed order.
EnvironmentSettings read_environment_settings();

struct GlobalRefStuff {
  Cell<std::int64_t> timingDepth{0};
  Cell<bool> luaScriptingBlocked{false};
  std::shared_ptr<TextLogFile> filesDownloadedLog;
  std::shared_ptr<TextLogFile> timingLog;
  std::shared_ptr<TextLogFile> luaLog;
  std::shared_ptr<TextLogFile> httpLog;
  std::string secretKey;
  Cell<bool> useSlowHttp{false};
  Cell<Time> lastDataFileUpdate;
  std::function<void(DatabaseAction)> queueChatLogAction;
  // Closes the chat-log database through its writer after the rows queued before
  // (the program's stop); the slot tells when, or fails.
  std::function<OneShot<bool>()> closeChatLog;
  EnvironmentSettings environmentSettings;
  std::shared_ptr<const Clock> clock = real_clock();
  // Set by the server main; empty where no page-load database can be open
  // (bot-script mode).
  FoldInFn foldInPageLoadDatabase;
  HoldLogDatabaseFn holdPageLoadDatabase;
  // The program's stop: raised when it begins (the shutdown key, a signal). Work
  // under way is then finished, and nothing that could wait is started.
  StopSignal stopping;
  // Raised once nothing more may go to the game: when the stop has waited its
  // bound for the pages in flight, or at once in bot-script mode.
  StopSignal gameClosed;
  // Page-load records on their way to their database, and compressions of old
  // page-load logs under way: the stop lets both finish.
  WorkCount pageLoadRecords;
  WorkCount archiving;
};

struct OtherRefStuff {
  ConnectionType connection;
  SessionDataType sessionData;
};

struct RefType {
  LogRefStuff logRefs;
  ProcessingRefStuff processingRefs;
  OtherRefStuff otherRefs;
  bool canReadState = false;
  GlobalRefStuff globalRefs;
};

// Accessors.
Cell<std::int64_t> refTimingDepth(const RefType& ref);
Cell<bool> refLuaScriptingBlocked(const RefType& ref);
bool refListenPublic(const RefType& ref);
bool refStoreStateInActionbar(const RefType& ref);
const Clock& refClock(const RefType& ref);
void refQueueChatLogAction(const RefType& ref, DatabaseAction action);
const ConnectionType& refConnection(const RefType& ref);
const SessionDataType& refSessionData(const RefType& ref);
void refWritePageLoad(const RefType& ref, DatabaseAction action);
const ProcessRequestFn& refProcessRequest(const RefType& ref);
const FetchPageFn& refFetchPage(const RefType& ref);
std::function<JsonValue()> refApiStatus(const RefType& ref);
LogQueue refRequestLogQueue(const RefType& ref);
bool can_read_state(const RefType& ref);
// The session's state cell; InternalError "Invalid state while trying to read" when
// the context may not read state.
Cell<StateStoreValue> read_state_store(const RefType& ref);
// The session id from the connection's cookie.
std::optional<std::string> connection_session_id(const RefType& ref);
// Drops every cached interpreter of the session (they are not closed here).
void clear_lua_instances(const RefType& ref);
// Raises NetworkError "the program is stopping: nothing more is sent to the game"
// once the process's gameClosed is raised; nothing before.
void require_game_open(const RefType& ref);

}  // namespace lanternhop
