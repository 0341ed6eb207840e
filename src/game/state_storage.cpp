// Loading and storing the state document through the game's action-bar storage.
#include "game/state_storage.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <system_error>
#include <tuple>
#include <utility>

#include "foundation/console_log.h"
#include "foundation/json_reader.h"
#include "foundation/json_writer.h"
#include "foundation/labelled_thread.h"
#include "foundation/program_version.h"
#include "foundation/text_form.h"
#include "foundation/utf8_text.h"
#include "game/api_access.h"
#include "game/server_request.h"
#include "game/state_document.h"
#include "game/state_file.h"
#include "game/state_store.h"

namespace lanternhop {
namespace {

constexpr const char* kDocumentMember = "lanternhop json state";
constexpr const char* kOldDocumentMember = "lanternhop state";

// The members of an action-bar text, or the reason it is no JSON object.
struct ActionbarRead {
  std::optional<JsonValue::Object> members;
  std::string error;
};

ActionbarRead read_actionbar(const std::string& text) {
  JsonReadResult read = read_json_document(text);
  if (!read.value) return {std::nullopt, read.error};
  if (!read.value->is_object()) return {std::nullopt, "expected an object at the top level, found an array"};
  return {read.value->as_object(), ""};
}

void warn_invalid_actionbar(const std::string& error) {
  log_warning("Invalid actionbar data: " + error);
  log_warning("  Your server data has most likely been corrupted by a buggy script.");
}

// The action bar as the game sent it, for the player to recover by hand.
void write_invalid_actionbar_file(const RefType& ref, const std::string& text) {
  std::string path = invalid_actionbar_file_name(refClock(ref).now());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << encode_utf8(text);
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), "write " + path);
}

using PendingStorePtr = std::shared_ptr<const PendingStore>;

// The session no longer waits for this store, unless a later change put its own
// there. The store refers to the session, which must not keep itself alive. It goes
// outside the cell's lock: its hold may be the session's last, and the end of the
// session's work reaches the session table.
void let_go(const Cell<PendingStorePtr>& pending, const std::weak_ptr<const PendingStore>& store) {
  PendingStorePtr released = pending.modify([&](PendingStorePtr& current) {
    const bool same = !current.owner_before(store) && !store.owner_before(current);
    return same ? std::exchange(current, nullptr) : nullptr;
  });
}

void note_not_loaded() { log_info("Settings not stored: they have not been loaded from the server yet."); }

// The store itself; the caller holds the session's stateStorageLock.
void store_on_server_locked(const RefType& ref) {
  const SessionDataType& session = refSessionData(ref);
  ApiInfo info = get_api_info(ref);
  StoreCount count = next_store_count(session.serverStoreCount.get(), info.apiTurnsPlayed());

  std::optional<std::string> cached = session.cachedActionbar.get();
  std::string old_text = cached ? *cached : fetch_actionbar_state(ref);
  ActionbarRead old_bar = read_actionbar(old_text);
  if (!old_bar.members) {
    warn_invalid_actionbar(old_bar.error);
    write_invalid_actionbar_file(ref, old_text);
  }

  JsonValue document = state_to_json(ref, count);
  JsonValue::Object bar;
  for (auto& member : old_bar.members.value_or(JsonValue::Object{}))
    if (member.first != kDocumentMember && member.first != kOldDocumentMember) bar.push_back(std::move(member));
  bar.emplace_back(kDocumentMember, std::move(document));
  std::string new_text = write_json(JsonValue(std::move(bar)));

  raw_post_page("/actionbar.php",
                {{"action", "set"},
                 {"for", "lanternhop " + program_version() + " by Lanternwright"},
                 {"format", "json"},
                 {"bar", new_text},
                 {"pwd", info.apiPwd()}},
                ref);
  write_state_file("state-" + std::to_string(info.apiPlayerId()) + ".json", new_text);
  log_info("Stored settings on server (" + std::to_string(new_text.size()) + " bytes).");
  session.cachedActionbar.set(new_text);
  session.serverStoreCount.set(count);
}

// store_settings without its storing check; the caller holds the session's
// stateStorageLock. The time is noted under it, so that a store found too recent
// by a delayed store's thread has ended by the time that thread holds the lock.
void store_settings_locked(const RefType& ref) {
  const SessionDataType& session = refSessionData(ref);
  session.lastStateStoreTime.set(refClock(ref).now());
  std::string snapshot = store_snapshot_text(read_state_store(ref).get());
  if (!session.stateLoaded.get()) {
    note_not_loaded();
    return;
  }
  if (session.lastStoredState.get() == snapshot) return;
  session.lastStoredState.set(snapshot);
  try {
    store_on_server_locked(ref);
  } catch (...) {
    // Forget the failed store so that the next change sends these sets again.
    session.lastStoredState.set(std::nullopt);
    throw;
  }
}

// For the program's stop: the store goes on a connection of its own, never behind a
// request the stop gave up on, and takes the player's latest status rather than
// wait for a reload that may have been given up on too.
void store_apart(const RefType& ref) {
  RefType apart = ref;
  std::shared_ptr<ServerConnection>& connection = apart.otherRefs.connection.serverConnection;
  if (connection && connection->another) connection = connection->another();
  apart.processingRefs.getApiStatus = [usual = ref.processingRefs.getApiStatus](
                                          const RefType& context) -> std::function<JsonValue()> {
    std::optional<JsonValue> latest = refSessionData(context).lastApiStatus.get();
    if (latest) return [latest = std::move(*latest)] { return latest; };
    return usual(context);
  };
  struct RetireAtEnd {
    const std::shared_ptr<ServerConnection>& connection;
    ~RetireAtEnd() {
      if (connection) connection->requests.retire();
    }
  } retire_at_end{connection};
  store_settings(apart);
}

// The delayed store's thread once its wait is over. The store stays waiting until
// the store that carries it has ended, so the program's stop always sees it.
void store_when_quiet(const RefType& ref, const Cell<PendingStorePtr>& pending,
                      const std::weak_ptr<const PendingStore>& mine) {
  const SessionDataType& session = refSessionData(ref);
  try {
    std::lock_guard storage(*session.stateStorageLock);
    // The stop sends what waits itself, on a connection of its own.
    if (ref.globalRefs.stopping.raised()) return;
    if (refClock(ref).now() - session.lastStateStoreTime.get() >= kDelayedStoreWait) store_settings_locked(ref);
  } catch (const std::exception&) {
    if (ref.globalRefs.stopping.raised()) return;
    let_go(pending, mine);
    throw;
  }
  let_go(pending, mine);
}

}  // namespace

std::string fetch_actionbar_state(const RefType& ref) {
  return raw_get_page_text("/actionbar.php?action=fetch&for=lanternhop+" + program_version() +
                               "+by+Lanternwright&format=json",
                           ref);
}

void load_settings_from_server(const RefType& ref) {
  const SessionDataType& session = refSessionData(ref);
  std::lock_guard storage(*session.stateStorageLock);
  // Cleared before the reset, so that no store sees the new identity's empty sets
  // as loaded ones.
  session.stateLoaded.set(false);
  reset_state_store(ref);
  std::string text = fetch_actionbar_state(ref);

  ActionbarRead bar = read_actionbar(text);
  if (!bar.members) {
    warn_invalid_actionbar(bar.error);
  } else {
    auto document = std::find_if(bar.members->begin(), bar.members->end(),
                                 [](const JsonValue::Member& member) { return member.first == kDocumentMember; });
    if (document != bar.members->end() && document->second.is_object())
      log_info("settings loaded: " + text_form(loadStateFromJson(ref, document->second.as_object())));
  }
  // The game answered: what it holds (possibly nothing usable) is now what a
  // store may replace.
  session.stateLoaded.set(true);
}

std::array<StateSet, 5> ensure_state_loaded(const RefType& ref) {
  StateIdentity identity = state_key(ref);
  const SessionDataType& session = refSessionData(ref);
  StateStoreValue current = session.stateStore.get();
  // A load that failed leaves stateLoaded false, so the next request tries again.
  if (current.identity == identity && session.stateLoaded.get()) return current.sets;
  load_settings_from_server(ref);
  return session.stateStore.get().sets;
}

void store_settings(const RefType& ref) {
  if (!refStoreStateInActionbar(ref)) return;
  std::lock_guard storage(*refSessionData(ref).stateStorageLock);
  store_settings_locked(ref);
}

void store_settings_on_server(const RefType& ref) {
  const SessionDataType& session = refSessionData(ref);
  std::lock_guard storage(*session.stateStorageLock);
  if (!session.stateLoaded.get()) {
    note_not_loaded();
    return;
  }
  store_on_server_locked(ref);
}

void delayedStoreSettings(const RefType& ref, const std::string& set_name, const std::string&) {
  if (set_name != "character" && set_name != "ascension" && set_name != "day") return;
  // store_settings would do nothing at all.
  if (!refStoreStateInActionbar(ref)) return;
  const SessionDataType& session = refSessionData(ref);
  // The caller's request holds the session already, so the store's hold keeps it
  // from going idle in between.
  auto store = std::make_shared<const PendingStore>(PendingStore{
      [ref](StoreRoute route) {
        if (route == StoreRoute::Apart)
          store_apart(ref);
        else
          store_settings(ref);
      },
      session.work.hold(), ref.globalRefs.stopping});
  // Only the cell owns the store: a drop that writes it at once lets the session go.
  const std::weak_ptr<const PendingStore> mine = store;
  const Cell<PendingStorePtr>& pending = session.pendingStore;
  PendingStorePtr replaced = pending.modify([&](PendingStorePtr& current) { return std::exchange(current, store); });
  store.reset();
  try {
    fork_labelled("delayedStoreSettings", [ref, mine, pending] {
      refClock(ref).sleep_for(kDelayedStoreWait);
      store_when_quiet(ref, pending, mine);
    });
  } catch (...) {
    let_go(pending, mine);
    throw;
  }
}

void store_pending_settings(const SessionDataType& session, StoreRoute route) {
  PendingStorePtr pending = session.pendingStore.get();
  if (!pending) return;
  const std::weak_ptr<const PendingStore> store = pending;
  try {
    pending->store(route);
  } catch (const std::exception&) {
    // Left waiting for the stop, which sends it on a connection of its own.
    if (route == StoreRoute::Session && pending->stopping.raised()) return;
    pending.reset();
    let_go(session.pendingStore, store);
    throw;
  }
  pending.reset();
  let_go(session.pendingStore, store);
}

std::string store_snapshot_text(const StateStoreValue& value) {
  return text_form(std::make_tuple(value.set(StateSetName::Character), value.set(StateSetName::Ascension),
                                   without_fight_entries(value.set(StateSetName::Day))));
}

std::string invalid_actionbar_file_name(std::chrono::system_clock::time_point now) {
  using std::chrono::nanoseconds;
  constexpr std::int64_t kSecond = 1'000'000'000;
  std::int64_t ns = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  std::int64_t seconds = ns / kSecond;
  std::int64_t rest = ns % kSecond;
  if (rest < 0) {
    rest += kSecond;
    --seconds;
  }
  if (rest > kSecond / 2 || (rest == kSecond / 2 && seconds % 2 != 0)) ++seconds;
  return "invalid-actionbar-data-" + std::to_string(seconds) + ".json";
}

}  // namespace lanternhop
