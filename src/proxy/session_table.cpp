// Session creation, lookup and dropping; relies on the game layer's two connection
// kinds, the state storage and the page-load logger.
#include "proxy/session_table.h"

#include <algorithm>
#include <system_error>

#include "foundation/console_log.h"
#include "foundation/labelled_thread.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/session_id.h"
#include "game/keep_alive_connection.h"
#include "game/slow_connection.h"
#include "game/state_storage.h"
#include "proxy/page_load_logger.h"

namespace lanternhop {
namespace {

// Requests get a session through find_or_make, which looks it up or builds it under one lock and
// hands it out with a hold on its work count. A session leaves in two steps: take_droppable picks
// idle ones under the lock, then finish_dropping stores their state outside it and frees their
// keys. Between the two, the key stays in `dropping`, which is what a request for the same key
// waits on. The bound and clear both use this path, and the end of a session's work runs it again
// for those that were still busy.
std::string character_of(const ServerSessionType& session) {
  std::string name = session.sessionData.stateStore.modify(
      [](const StateStoreValue& value) { return value.identity.characterName; });
  return name.empty() ? "a character not yet known" : name;
}

}  // namespace

// A bound of 0 is raised to 1.
SessionTable::SessionTable(std::size_t maxSessions)
    : shared_(std::make_shared<Shared>(std::max<std::size_t>(maxSessions, 1))) {}

SessionTable::Found SessionTable::find_or_make(const std::optional<std::string>& key,
                                               const std::function<ServerSessionType()>& make) const {
  // Before the lock, so that an error lets go of the lock first: a hold's end takes it.
  Found found;
  Taken taken;
  {
    std::unique_lock lock(shared_->lock);
    // The wait releases the lock, which lets finish_dropping erase the key; a key that is not
    // being dropped passes without sleeping.
    shared_->dropped.wait(lock, [&] { return shared_->waitsGivenUp || !shared_->dropping.contains(key); });
    // The key can still be here only when waitsGivenUp ended the wait; a free key is served even
    // after that.
    if (shared_->dropping.contains(key)) throw StopRequested();
    if (auto known = shared_->sessions.find(key); known != shared_->sessions.end()) {
      known->second.lastUse = ++shared_->uses;
      found.session = known->second.session;
      // Taken before the lock is released, so no other thread can find this session idle and drop
      // it between the lookup and its use.
      found.work = found.session.sessionData.work.hold();
      return found;
    }
    ServerSessionType session = make();
    // The callback holds the table weakly: the table's shared state owns the sessions, so a strong
    // pointer here would keep that state alive through itself.
    session.sessionData.work.set_when_idle(
        [table = std::weak_ptr<Shared>(shared_)] { drop_what_is_idle(table); });
    shared_->sessions.emplace(key, Entry{session, ++shared_->uses});
    found.session = std::move(session);
    // Held before the bound is applied, so the new session is never the one dropped.
    found.work = found.session.sessionData.work.hold();
    taken = take_droppable(*shared_);
  }
  // The lock must be free here, because finish_dropping takes the same non-recursive mutex, and
  // storing state under it would hold up the requests of other sessions.
  finish_dropping(*shared_, std::move(taken));
  return found;
}

void SessionTable::clear() const {
  std::vector<ServerSessionType> cleared;
  {
    std::lock_guard lock(shared_->lock);
    // Leaving from now on, so that the program's stop sees them while they store.
    for (auto& [key, entry] : shared_->sessions) {
      shared_->dropping.insert(key);
      cleared.push_back(entry.session);
      // The move comes after the copy into `cleared`: the copies feed the stores below, while
      // `leaving` keeps the session until it is idle.
      shared_->leaving.emplace_back(key, std::move(entry.session));
    }
    shared_->sessions.clear();
  }
  // Now rather than when each is idle: the next request of its key waits for that.
  for (const StoreUnderWay& store : start_pending_stores(cleared, StoreRoute::Session)) store.ended.wait();
  cleared.clear();
  Taken taken;
  {
    std::lock_guard lock(shared_->lock);
    // A session whose work ended during the wait may already have been taken by its callback and
    // is then no longer in `leaving`, so it is not dropped twice. One still busy stays there for
    // its callback.
    taken = take_droppable(*shared_);
  }
  finish_dropping(*shared_, std::move(taken));
}

void SessionTable::give_up_waits() const {
  {
    std::lock_guard lock(shared_->lock);
    // Changed under the lock, so a waiter cannot test the old value and then fall asleep after the
    // notification has passed.
    shared_->waitsGivenUp = true;
  }
  shared_->dropped.notify_all();
}

// The caller must pass the result on to finish_dropping: the returned keys are all in `dropping`,
// and requests for them wait until they are erased there.
SessionTable::Taken SessionTable::take_droppable(Shared& shared) {
  Taken taken;
  auto is_idle = [](const ServerSessionType& session) { return session.sessionData.work.idle(); };
  for (auto one = shared.leaving.begin(); one != shared.leaving.end();) {
    if (is_idle(one->second)) {
      taken.push_back(std::move(*one));
      one = shared.leaving.erase(one);
    } else {
      ++one;
    }
  }
  // Each pass removes one session, the idle one with the smallest lastUse. With a bound of 2 and
  // uses 3 (busy), 5 and 8 (both idle), the session with 5 goes and the loop ends at size 2.
  while (shared.sessions.size() > shared.maxSessions) {
    auto oldest = shared.sessions.end();
    for (auto entry = shared.sessions.begin(); entry != shared.sessions.end(); ++entry)
      if (is_idle(entry->second.session) &&
          (oldest == shared.sessions.end() || entry->second.lastUse < oldest->second.lastUse))
        oldest = entry;
    // All the sessions left have work, so the table stays over its bound until a later call finds
    // an idle one.
    if (oldest == shared.sessions.end()) break;
    // Marked under the same lock that erases the entry, so find_or_make never sees the key in
    // neither place and builds a second session too early.
    shared.dropping.insert(oldest->first);
    taken.emplace_back(oldest->first, std::move(oldest->second.session));
    shared.sessions.erase(oldest);
  }
  return taken;
}

void SessionTable::finish_dropping(Shared& shared, Taken taken) {
  if (taken.empty()) return;
  // The whole batch is dropped before the first key is freed, so a slow store also delays the
  // other keys taken with it.
  for (const auto& [key, session] : taken) drop_session(session);
  {
    std::lock_guard lock(shared.lock);
    for (const auto& [key, session] : taken) shared.dropping.erase(key);
  }
  // Waiters wait for different keys, so waking just one could pick a request whose key is still
  // being dropped.
  shared.dropped.notify_all();
}

void SessionTable::drop_what_is_idle(const std::weak_ptr<Shared>& table) {
  // The strong pointer keeps the table's state alive until dropping ends, even if the last
  // SessionTable goes meanwhile; null means it is already gone.
  std::shared_ptr<Shared> shared = table.lock();
  if (!shared) return;
  Taken taken;
  {
    std::lock_guard lock(shared->lock);
    taken = take_droppable(*shared);
  }
  finish_dropping(*shared, std::move(taken));
}

std::size_t SessionTable::size() const {
  std::lock_guard lock(shared_->lock);
  return shared_->sessions.size();
}

std::vector<ServerSessionType> SessionTable::all_sessions() const {
  std::vector<ServerSessionType> all;
  // One lock covers both loops, so a session that clear moves from one list to the other is
  // neither missed nor listed twice.
  std::lock_guard lock(shared_->lock);
  for (const auto& [key, entry] : shared_->sessions) all.push_back(entry.session);
  for (const auto& [key, session] : shared_->leaving) all.push_back(session);
  return all;
}

std::size_t pending_store_count(const std::vector<ServerSessionType>& sessions) {
  return static_cast<std::size_t>(std::count_if(sessions.begin(), sessions.end(), [](const ServerSessionType& one) {
    return one.sessionData.pendingStore.get() != nullptr;
  }));
}

std::vector<StoreUnderWay> start_pending_stores(const std::vector<ServerSessionType>& sessions, StoreRoute route) {
  std::vector<StoreUnderWay> stores;
  for (const ServerSessionType& session : sessions) {
    if (!session.sessionData.pendingStore.get()) continue;
    StoreUnderWay store{character_of(session), OneShot<bool>()};
    // Captured by value, since the thread may outlive this call and the caller's list.
    std::function<void()> write = [session, route, ended = store.ended] {
      write_pending_store(session, route);
      // Reached after a failed store too, because write_pending_store turns a std::exception into
      // a warning; otherwise clear would wait forever.
      ended.fill(true);
    };
    try {
      fork_labelled("lhn:storestate", write);
    } catch (const std::system_error&) {
      // Runs on the calling thread, so `ended` is already filled when the store is returned, and
      // the stores after it start later.
      write();
    }
    stores.push_back(std::move(store));
  }
  return stores;
}

void abandon_game_requests(const std::vector<ServerSessionType>& sessions) {
  const std::exception_ptr error = std::make_exception_ptr(
      LanternhopException::Network("the program is stopping: the game's answer is no longer waited for"));
  for (const ServerSessionType& session : sessions) {
    session.pageConnection->requests.abandon_all(error);
    session.chatConnection->requests.abandon_all(error);
  }
}

void write_pending_store(const ServerSessionType& session, StoreRoute route) {
  try {
    store_pending_settings(session.sessionData, route);
  } catch (const std::exception& error) {
    if (route == StoreRoute::Apart)
      log_warning("Stop: the state of " + character_of(session) + " did not reach the game: " + error_text(error));
    else
      log_warning("Settings of the dropped session of " + character_of(session) + " not stored: " + error_text(error));
  }
}

void drop_session(const ServerSessionType& session) {
  write_pending_store(session);
  session.pageConnection->requests.retire();
  session.chatConnection->requests.retire();
}

ServerSessionType make_session(const GlobalRefStuff& global, const std::string& connectionKey,
                               PageLoadDatabaseFn logDatabaseAction, std::chrono::milliseconds workerIdleLimit) {
  // Read once, so both connections are of the same kind even if the cell changes in between.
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
  // Capturing by reference works because `make` runs, if at all, before find_or_make returns;
  // `target` is moved from only afterwards.
  SessionTable::Found found = registry.sessions.find_or_make(session_id_from_cookie(cookie), [&] {
    return make_session(global, target.connectionKey, registry.logDatabaseAction, registry.workerIdleLimit);
  });
  return FoundSession{std::move(found.session), std::move(target.baseUri), std::move(found.work)};
}

}  // namespace lanternhop
