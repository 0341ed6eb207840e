// State-set operations on the session's state cell.
#include "game/state_store.h"

#include "foundation/lanternhop_exception.h"
#include "game/api_access.h"
#include "game/state_storage.h"
#include "foundation/text_form.h"

namespace lanternhop {
namespace {

// Set names match exactly, letter case counting.
template <class Value>
auto& select_set(Value& value, const std::string& name) {
  // The position of a name in kStateSetNames is also the index of its set in the value, so the two
  // must keep one order.
  for (std::size_t i = 0; i < kStateSetNames.size(); ++i)
    if (name == kStateSetNames[i]) return value.sets[i];
  // When this is raised inside the update of set_state_value or delete_state_value,
  // delayedStoreSettings is not reached, so an unknown name starts no store.
  throw LanternhopException::Internal("Invalid state table type: " + name);
}

}  // namespace

CharacterFacts character_facts(const ApiInfo& info) {
  return {info.apiName(), info.apiAscension(), info.apiDaysThisRun()};
}

StateIdentity state_key(const RefType& ref) { return state_key(ref, character_facts(get_api_info(ref))); }

std::array<StateSet, 5> reset_state_store(const RefType& ref) {
  // The facts and the pwd come from one status object, so the new state cannot mix two statuses.
  ApiInfo info = get_api_info(ref);
  return reset_state_store(ref, character_facts(info), info.apiPwd());
}

StateIdentity state_key(const RefType& ref, const CharacterFacts& facts) {
  std::optional<std::string> session_id = connection_session_id(ref);
  if (!session_id) throw LanternhopException::State();
  return {facts.name, facts.ascension, facts.daysThisRun, *session_id};
}

std::array<StateSet, 5> reset_state_store(const RefType& ref, const CharacterFacts& facts, const std::string& pwd) {
  StateStoreValue fresh;
  fresh.identity = state_key(ref, facts);
  // The sets hold JSON value texts, so the pwd goes in as its text form and not as raw characters.
  fresh.set(StateSetName::Session) = {{"pwd", show_string(pwd)}};
  refSessionData(ref).stateStore.set(fresh);
  return fresh.sets;
}

bool is_fight_key(const std::string& key) { return key.starts_with(kFightPrefix); }

StateSet without_fight_entries(const StateSet& set) {
  StateSet kept;
  // The set is walked in key order, so each kept entry belongs at the end and the insertion hint
  // is right.
  for (const auto& [key, value] : set)
    if (!is_fight_key(key)) kept.emplace_hint(kept.end(), key, value);
  return kept;
}

std::pair<std::string, std::string> resolve_state_set(const std::string& set_name, const std::string& key) {
  // There is no set named "fight": ("fight", "round") becomes ("day", "fight.round"), the same
  // entry that the pair ("day", "fight.round") addresses directly.
  if (set_name == "fight") return {"day", kFightPrefix + key};
  return {set_name, key};
}

std::optional<std::string> get_state_value(const RefType& ref, const std::string& set_name,
                                           const std::string& key) {
  auto [name, resolved_key] = resolve_state_set(set_name, key);
  StateStoreValue snapshot = read_state_store(ref).get();
  // Refers into the local snapshot, so later updates of the cell cannot disturb the lookup.
  const StateSet& set = select_set(snapshot, name);
  auto found = set.find(resolved_key);
  if (found == set.end()) return std::nullopt;
  return found->second;
}

void set_state_value(const RefType& ref, const std::string& set_name, const std::string& key,
                     const std::string& value) {
  // Plain names rather than a structured binding: lambdas may not capture those everywhere.
  const auto resolved = resolve_state_set(set_name, key);
  const std::string& name = resolved.first;
  const std::string& resolved_key = resolved.second;
  read_state_store(ref).modify(
      [&](StateStoreValue& current) { select_set(current, name).insert_or_assign(resolved_key, value); });
  // Runs after the update, so the store can see the new value. The resolved name matters: a fight
  // value is passed on as a change of "day", while "fight" is not among the sets that
  // delayedStoreSettings acts on.
  delayedStoreSettings(ref, name, resolved_key);
}

void delete_state_value(const RefType& ref, const std::string& set_name, const std::string& key) {
  const auto resolved = resolve_state_set(set_name, key);
  const std::string& name = resolved.first;
  const std::string& resolved_key = resolved.second;
  read_state_store(ref).modify([&](StateStoreValue& current) { select_set(current, name).erase(resolved_key); });
  delayedStoreSettings(ref, name, resolved_key);
}

void reset_fight_values(const RefType& ref) {
  // The loop walks this copy while the deletions change the cell, so its iterators stay valid. The
  // keys already carry the prefix and are therefore deleted from "day"; passing "fight" would turn
  // "fight.round" into "fight.fight.round" and remove nothing.
  StateStoreValue snapshot = read_state_store(ref).get();
  for (const auto& [key, value] : snapshot.set(StateSetName::Day))
    if (is_fight_key(key)) delete_state_value(ref, "day", key);
}

std::vector<std::pair<std::string, std::vector<std::string>>> enumerate_state_keys(const RefType& ref) {
  StateStoreValue snapshot = read_state_store(ref).get();
  std::vector<std::pair<std::string, std::vector<std::string>>> listing;
  for (std::size_t i = 0; i < kStateSetNames.size(); ++i) {
    std::vector<std::string> keys;
    for (const auto& entry : snapshot.sets[i]) keys.push_back(entry.first);
    listing.emplace_back(kStateSetNames[i], std::move(keys));
  }
  return listing;
}

}  // namespace lanternhop
