// The character, ascension and day state sets kept in the game's own action-bar
// storage (under "lanternhop json state") and in the local copy
// state-<player id>.json: loading them when a request meets a new identity, and
// storing them after changes, folded into one store per ten quiet seconds.
//
// Every load and store of a session holds the session's stateStorageLock, so two
// never run at once. Nothing is stored for a session until its stored sets were
// loaded, so sets that were never loaded cannot replace those on the server.
#pragma once

#include <array>
#include <chrono>
#include <string>

#include "foundation/request_context.h"

namespace lanternhop {

// How long a change waits before the store that carries it.
inline constexpr std::chrono::seconds kDelayedStoreWait{10};

// The game's action-bar text, one character per byte. Raises the errors of the
// raw page fetch (NotLoggedInException, UrlMismatchException, network errors).
std::string fetch_actionbar_state(const RefType& ref);

// Resets the state store for the current identity and loads the sets that the
// action bar's state document holds for it. Action-bar text that is no JSON object
// gives two WARNING lines and loads nothing. Errors of the status or the fetch
// propagate, leaving the session marked as not loaded.
void load_settings_from_server(const RefType& ref);

// The five sets, loaded first when the cell holds another identity or its load has
// not succeeded yet. Errors as state_key and load_settings_from_server.
std::array<StateSet, 5> ensure_state_loaded(const RefType& ref);

// When storing is enabled: notes the time, and stores on the server unless the
// stored sets equal those of the latest store or were never loaded. A failed store
// is raised and makes the next call store again.
void store_settings(const RefType& ref);

// Stores the state on the server and in the local copy, whatever was stored
// before (still not before the sets were loaded). Errors propagate; the cached
// action bar and the store counter change only when every step succeeded.
void store_settings_on_server(const RefType& ref);

// For a change of the "character", "ascension" or "day" set, starts the thread
// "delayedStoreSettings" that waits kDelayedStoreWait on the context's clock and
// then, holding the session's stateStorageLock, runs store_settings when no store
// has run for kDelayedStoreWait; returns at once. Until that has ended, or
// store_pending_settings has written it, the session's pendingStore holds the store
// and with it a hold on the session's work (taken while the caller's request holds
// the session); a later change puts its own store there instead. Once the
// program's stop is raised the thread leaves the store waiting, for the stop to
// send. Nothing for other sets or when storing is disabled.
void delayedStoreSettings(const RefType& ref, const std::string& set_name, const std::string& key);

// Runs the store that a change of the session's state waits for, at once, by
// `route`, and returns when it has ended (after a store already under way); nothing
// when none waits. The store is waited for until then, and let go of afterwards,
// also when it fails, unless it failed by the session's route once the program's
// stop was raised: it then stays waiting, for the stop, and nothing is raised. By
// StoreRoute::Apart it goes on a new connection of its own and takes the session's
// latest status. Raises the store's errors.
void store_pending_settings(const SessionDataType& session, StoreRoute route = StoreRoute::Session);

// The text that tells whether the stored sets changed: the text form of the
// character set, the ascension set and the day set without its fight entries.
std::string store_snapshot_text(const StateStoreValue& value);

// "invalid-actionbar-data-" + the whole seconds nearest to `now` + ".json".
std::string invalid_actionbar_file_name(std::chrono::system_clock::time_point now);

}  // namespace lanternhop
