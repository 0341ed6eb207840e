// The state document: the character, ascension and day sets of a session as one
// JSON object, each set labelled with the character, ascension or day it belongs
// to, and stamped with the turn count and the store counter.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/json_value.h"
#include "foundation/request_context.h"
#include "game/state_store.h"

namespace lanternhop {

// (turn count, writes): the stamp of a store. A session starts at (-1, -1).
using StoreCount = std::pair<std::int64_t, std::int64_t>;

// The stamp of the next store: writes counts on at the same turn count and
// starts again at 1 when the turn count changed.
StoreCount next_store_count(StoreCount previous, std::int64_t turns_played);

// The document for `snapshot`'s character, ascension and day sets (the day set
// without its fight entries), labelled from `facts` and stamped with `count`.
// A value text that is not one JSON value is left out with an ERROR line, and
// "Error(s) converting JSON" follows once when any was.
JsonValue state_document(const CharacterFacts& facts, const StateStoreValue& snapshot, StoreCount count);

// state_document of the session's state; raises InternalError when the context may
// not read state. Changes nothing.
JsonValue state_to_json(const RefType& ref, const CharacterFacts& facts, StoreCount count);
// The same labelled with the facts of the session's current status.
JsonValue state_to_json(const RefType& ref, StoreCount count);

// Loads the sets of a stored document (its members, in order) whose labels match
// `facts`, in the order character, ascension, day, stopping at the first that does
// not match; the loaded sets replace the session's sets in one atomic update.
// Yields ["Nothing"], ["character"], ["character","ascension"] or all three.
// Without a numeric "timestamp"/"turnsplayed" nothing is loaded. Raises nothing.
std::vector<std::string> loadStateFromJson(const RefType& ref, const CharacterFacts& facts,
                                           const JsonValue::Object& members);
// The same for the facts of the session's current status, whose errors propagate
// before anything is printed or changed.
std::vector<std::string> loadStateFromJson(const RefType& ref, const JsonValue::Object& members);

}  // namespace lanternhop
