// Building and loading the state document.
#include "game/state_document.h"

#include "foundation/console_log.h"
#include "foundation/json_reader.h"
#include "foundation/json_writer.h"
#include "foundation/text_form.h"
#include "game/api_access.h"

namespace lanternhop {
namespace {

// The turn count as the INFO line shows it: rounded, a tie going to the even
// neighbour; a count beyond 64 bits (never a real one) is shown as written.
std::string rounded_turns_text(const JsonNumber& number) {
  if (auto rounded = json_number_round_half_even(number)) return std::to_string(*rounded);
  return json_number_text(number);
}

// The set's entries as members with parsed values, in key order. Entries whose
// value text is not JSON are reported and left out.
JsonValue state_object(const StateSet& set, bool& any_error) {
  JsonValue::Object members;
  for (const auto& [key, value] : set) {
    JsonReadResult parsed = read_json_value(value);
    if (!parsed.value) {
      log_error("Could not convert JSON: (" + show_string(key) + "," + show_string(value) + ")");
      any_error = true;
      continue;
    }
    members.emplace_back(key, std::move(*parsed.value));
  }
  return JsonValue(std::move(members));
}

JsonValue labelled(const std::string& label_name, const std::string& label, JsonValue state) {
  return JsonValue(JsonValue::Object{{label_name, JsonValue(label)}, {"state", std::move(state)}});
}

// The "state" of a labelled object whose label member is a string equal to `label`.
const JsonValue* matching_state(const JsonValue::Object& members, const std::string& object_name,
                                const std::string& label_name, const std::string& label) {
  const JsonValue* object = nullptr;
  for (const auto& member : members)
    if (member.first == object_name) {
      object = &member.second;
      break;
    }
  if (object == nullptr || !object->is_object()) return nullptr;
  const JsonValue* found = object->find(label_name);
  if (found == nullptr || !found->is_string() || found->as_string() != label) return nullptr;
  // A matching label whose state is no object is treated like a label that differs:
  // nothing is replaced with data that cannot be read.
  const JsonValue* state = object->find("state");
  return state != nullptr && state->is_object() ? state : nullptr;
}

StateSet set_from_state(const JsonValue& state) {
  StateSet set;
  for (const auto& [name, value] : state.as_object()) set.insert_or_assign(name, write_json(value));
  return set;
}

std::string day_label(const CharacterFacts& facts) {
  return std::to_string(facts.ascension) + "-" + std::to_string(facts.daysThisRun);
}

}  // namespace

StoreCount next_store_count(StoreCount previous, std::int64_t turns_played) {
  if (previous.first == turns_played) return {turns_played, previous.second + 1};
  return {turns_played, 1};
}

JsonValue state_document(const CharacterFacts& facts, const StateStoreValue& snapshot, StoreCount count) {
  bool any_error = false;
  JsonValue character = state_object(snapshot.set(StateSetName::Character), any_error);
  JsonValue ascension = state_object(snapshot.set(StateSetName::Ascension), any_error);
  JsonValue day = state_object(without_fight_entries(snapshot.set(StateSetName::Day)), any_error);
  if (any_error) log_error("Error(s) converting JSON");
  return JsonValue(JsonValue::Object{
      {"character", labelled("name", facts.name, std::move(character))},
      {"ascension", labelled("ascension", std::to_string(facts.ascension), std::move(ascension))},
      {"day", labelled("ascension-day", day_label(facts), std::move(day))},
      {"timestamp",
       JsonValue(JsonValue::Object{{"turnsplayed", JsonValue(count.first)}, {"writes", JsonValue(count.second)}})},
  });
}

JsonValue state_to_json(const RefType& ref, const CharacterFacts& facts, StoreCount count) {
  return state_document(facts, read_state_store(ref).get(), count);
}

JsonValue state_to_json(const RefType& ref, StoreCount count) {
  return state_to_json(ref, character_facts(get_api_info(ref)), count);
}

std::vector<std::string> loadStateFromJson(const RefType& ref, const JsonValue::Object& members) {
  return loadStateFromJson(ref, character_facts(get_api_info(ref)), members);
}

std::vector<std::string> loadStateFromJson(const RefType& ref, const CharacterFacts& facts,
                                           const JsonValue::Object& members) {
  log_debug("loadStateFromJson at " + std::to_string(facts.ascension));

  const JsonValue* turns = nullptr;
  for (const auto& member : members)
    if (member.first == "timestamp") {
      turns = member.second.find("turnsplayed");
      break;
    }
  if (turns == nullptr || !turns->is_number()) {
    log_info("No turnsplayed timestamp for server settings");
    return {"Nothing"};
  }
  log_info("Server settings are recent (" + rounded_turns_text(turns->as_number()) + ",Nothing)");

  // The sets are read from the document first; the cell is then changed in one
  // update, so a change another thread makes to any other set meanwhile stays.
  std::vector<std::string> loaded;
  std::vector<std::pair<StateSetName, StateSet>> replacements;
  struct Level {
    const char* object_name;
    const char* label_name;
    std::string label;
    StateSetName set;
  };
  const Level levels[] = {
      {"character", "name", facts.name, StateSetName::Character},
      {"ascension", "ascension", std::to_string(facts.ascension), StateSetName::Ascension},
      {"day", "ascension-day", day_label(facts), StateSetName::Day},
  };
  for (const Level& level : levels) {
    log_info(std::string("  loading ") + level.object_name + " state");
    const JsonValue* state = matching_state(members, level.object_name, level.label_name, level.label);
    if (state == nullptr) break;
    replacements.emplace_back(level.set, set_from_state(*state));
    loaded.emplace_back(level.object_name);
  }

  refSessionData(ref).stateStore.modify([&](StateStoreValue& value) {
    for (auto& [name, set] : replacements) value.set(name) = std::move(set);
  });
  if (loaded.empty()) return {"Nothing"};
  return loaded;
}

}  // namespace lanternhop
