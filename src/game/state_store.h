// The session's script state: five named sets of JSON value texts in one cell,
// with the identity (character, ascension, day, session) they belong to.
// Every change is one atomic update of the session's state cell; readers see one
// consistent snapshot. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/request_context.h"
#include "game/api_info.h"

namespace lanternhop {

// The facts of the player's status that key and label a character's stored state.
struct CharacterFacts {
  std::string name;
  std::int64_t ascension = 0;    // the current ascension: completed ascensions + 1
  std::int64_t daysThisRun = 0;  // the day of the current run
};

// The facts as the player's status gives them; raises the error of a field that
// the status lacks.
CharacterFacts character_facts(const ApiInfo& info);

// The identity of the context's state: the facts and the session id. Raises
// StateException when the context's cookie holds no single session id.
StateIdentity state_key(const RefType& ref, const CharacterFacts& facts);
// The same with the facts of the session's current status (waits for it; its
// errors propagate).
StateIdentity state_key(const RefType& ref);

// Starts the state of a new identity: writes (identity, sets) into the session's
// cell whatever it held, the session set holding only "pwd" with the text form of
// `pwd`, the others empty; returns the sets. Raises as state_key, the cell untouched.
std::array<StateSet, 5> reset_state_store(const RefType& ref, const CharacterFacts& facts, const std::string& pwd);
// The same with the facts and pwd of the session's current status.
std::array<StateSet, 5> reset_state_store(const RefType& ref);

// Day-set keys that start with this belong to the current fight and are never stored.
inline constexpr const char* kFightPrefix = "fight.";
bool is_fight_key(const std::string& key);

// The set without its fight entries.
StateSet without_fight_entries(const StateSet& set);

// "fight" addresses the day set under "fight." + key; any other pair is returned as is.
std::pair<std::string, std::string> resolve_state_set(const std::string& set_name, const std::string& key);

// The value under the resolved key, or nullopt. Raises InternalError "Invalid state
// table type: " + name for an unknown set, and "Invalid state while trying to read"
// when the context may not read state.
std::optional<std::string> get_state_value(const RefType& ref, const std::string& set_name,
                                           const std::string& key);

// Puts (replaces) the value under the resolved key in one atomic update, then
// calls delayedStoreSettings with the resolved names; errors as get_state_value,
// with the cell unchanged and no store started.
void set_state_value(const RefType& ref, const std::string& set_name, const std::string& key,
                     const std::string& value);

// Removes the resolved key (absent is fine) in one atomic update, then calls
// delayedStoreSettings as set_state_value does; errors as get_state_value.
void delete_state_value(const RefType& ref, const std::string& set_name, const std::string& key);

// Deletes each "fight." key of the day set with delete_state_value, one update
// and one delayed store per key, in key order. Keys added after the call started
// are kept.
void reset_fight_values(const RefType& ref);

// The keys of the five sets, in set order, each in ascending order.
std::vector<std::pair<std::string, std::vector<std::string>>> enumerate_state_keys(const RefType& ref);

}  // namespace lanternhop
