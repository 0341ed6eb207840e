/*
 * Checks the state a session keeps in memory: five named sets of keys and values, read and changed
 * through calls on a context. The contexts are built by hand, without a game server. The set name
 * fight is an alias, resolved to day entries whose keys start with "fight.", and several tests
 * look at the same entry through both names. The last tests cover the identity the state belongs
 * to, which is made from the character's facts and the session cookie and is replaced together
 * with the sets on a reset.
 */
#include "game/state_store.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/lanternhop_exception.h"

namespace lanternhop {
namespace {

using Listing = std::vector<std::pair<std::string, std::vector<std::string>>>;

RefType make_context(bool can_read_state = true) {
  RefType ref;
  ref.otherRefs.sessionData = make_session_data(Time{}, nullptr);
  // No delayed-store threads: these tests are about the cell alone.
  ref.globalRefs.environmentSettings.storeStateInActionbar = false;
  ref.canReadState = can_read_state;
  return ref;
}

// Returns a plain text when nothing is thrown, so a missing error shows up as a failed comparison
// in the calling test. Exceptions of other types pass through.
std::string internal_error_text(const std::function<void()>& action) {
  try {
    action();
  } catch (const LanternhopException& e) {
    EXPECT_EQ(e.which(), LanternhopException::Case::InternalError);
    return e.text();
  }
  return "no error";
}

TEST(StateStoreTest, ResolvesOnlyTheExactNameFight) {
  struct Case {
    std::string set, key, want_set, want_key;
    const char* why;
  } cases[] = {
      {"fight", "hp", "day", "fight.hp", "fight entries live in the day set"},
      {"fight", "", "day", "fight.", "an empty key still gets the prefix"},
      {"Fight", "x", "Fight", "x", "letter case counts"},
      {"day", "fight.x", "day", "fight.x", "other names pass unchanged"},
      {"nonsense", "k", "nonsense", "k", "even unknown names"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_state_set(c.set, c.key), std::make_pair(c.want_set, c.want_key)) << c.why;
}

TEST(StateStoreTest, FightValuesAreDayEntriesUnderTheirFullKey) {
  RefType ref = make_context();
  set_state_value(ref, "fight", "hp", "12");
  EXPECT_EQ(get_state_value(ref, "day", "fight.hp"), "12");
  EXPECT_EQ(get_state_value(ref, "fight", "hp"), "12");
  EXPECT_EQ(get_state_value(ref, "fight", "mp"), std::nullopt);
  // The listing names all five sets in this fixed order, empty ones included. Other tests rely on
  // it when they pick index 0 for request, 2 for character or 4 for day.
  EXPECT_EQ(enumerate_state_keys(ref),
            (Listing{{"request", {}}, {"session", {}}, {"character", {}}, {"ascension", {}}, {"day", {"fight.hp"}}}));
}

TEST(StateStoreTest, EveryOperationRefusesAnUnknownSetAndLeavesTheCellAlone) {
  RefType ref = make_context();
  set_state_value(ref, "day", "k", "1");
  // Resolving a name passes unknown ones through unchanged, so refusing Day is left to the
  // operations themselves.
  const std::string want = "Internal error: Invalid state table type: Day";
  EXPECT_EQ(internal_error_text([&] { get_state_value(ref, "Day", "k"); }), want);
  EXPECT_EQ(internal_error_text([&] { set_state_value(ref, "Day", "k", "2"); }), want);
  EXPECT_EQ(internal_error_text([&] { delete_state_value(ref, "Day", "k"); }), want);
  EXPECT_EQ(get_state_value(ref, "day", "k"), "1");
}

TEST(StateStoreTest, NothingWithoutTheRightToReadState) {
  RefType ref = make_context(false);
  const std::string want = "Internal error: Invalid state while trying to read";
  EXPECT_EQ(internal_error_text([&] { get_state_value(ref, "day", "k"); }), want);
  EXPECT_EQ(internal_error_text([&] { set_state_value(ref, "day", "k", "1"); }), want);
  EXPECT_EQ(internal_error_text([&] { enumerate_state_keys(ref); }), want);
  // Looks into the cell directly, because get_state_value would throw for this context.
  EXPECT_TRUE(refSessionData(ref).stateStore.get().set(StateSetName::Day).empty());
}

TEST(StateStoreTest, KeysAreListedInByteOrderWhateverTheOrderOfWrites) {
  RefType ref = make_context();
  // The last byte tests that bytes compare as unsigned: 0xE9 must come after b, whereas as a
  // signed char it would be negative and come first.
  for (const char* key : {"b", "a.b", "B", "ab", "\xE9", "a"}) set_state_value(ref, "request", key, "1");
  EXPECT_EQ(enumerate_state_keys(ref)[0],
            (std::pair<std::string, std::vector<std::string>>{"request", {"B", "a", "a.b", "ab", "b", "\xE9"}}));
}

TEST(StateStoreTest, SetReplacesAndDeleteOfAMissingKeyIsQuiet) {
  RefType ref = make_context();
  set_state_value(ref, "character", "k", "1");
  set_state_value(ref, "character", "k", "2");
  EXPECT_EQ(get_state_value(ref, "character", "k"), "2");
  EXPECT_NO_THROW(delete_state_value(ref, "character", "missing"));
  delete_state_value(ref, "character", "k");
  EXPECT_EQ(get_state_value(ref, "character", "k"), std::nullopt);
}

TEST(StateStoreTest, ResetFightValuesRemovesOnlyTheDottedPrefix) {
  RefType ref = make_context();
  // Only fight.a and fight.b carry the exact prefix with its dot. The other three each miss it in
  // one way: no dot, another letter in its place, or a capital F.
  for (const char* key : {"fight", "fight.a", "fight.b", "fightx", "Fight.x"}) set_state_value(ref, "day", key, "1");
  set_state_value(ref, "character", "fight.c", "1");
  reset_fight_values(ref);
  auto listing = enumerate_state_keys(ref);
  EXPECT_EQ(listing[4].second, (std::vector<std::string>{"Fight.x", "fight", "fightx"}));
  EXPECT_EQ(listing[2].second, (std::vector<std::string>{"fight.c"})) << "only the day set holds fight entries";
}

// Each change is one update of the cell: changes racing from many threads all survive.
TEST(StateStoreTest, ConcurrentChangesAreNotLost) {
  RefType ref = make_context();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // These keys look like 3-17 and lack the fight prefix, so the resets running in other
        // threads must leave them alone.
        set_state_value(ref, "day", std::to_string(t) + "-" + std::to_string(i), "1");
        set_state_value(ref, "fight", std::to_string(t), std::to_string(i));
        if (i % 10 == 0) reset_fight_values(ref);
      }
    });
  for (auto& t : threads) t.join();
  auto day = refSessionData(ref).stateStore.get().set(StateSetName::Day);
  // How many fight entries are left depends on how the threads interleave, so they are taken out
  // before counting. The other keys are distinct, which gives exactly 8 * 200 = 1600.
  EXPECT_EQ(without_fight_entries(day).size(), 8u * 200u);
}

}  // namespace
}  // namespace lanternhop

namespace lanternhop {
namespace {

const CharacterFacts kHero{"Hero", 45, 3};

TEST(StateIdentityTest, KeyNeedsOneSessionCookie) {
  RefType ref = make_context();
  // Only the PHPSESSID part matters for the key. The resulting id has 32 characters although the
  // cookie value has six, so it is not the raw value.
  ref.otherRefs.connection.cookie = "PHPSESSID=abc123; other=1";
  StateIdentity id = state_key(ref, kHero);
  EXPECT_EQ(id.characterName, "Hero");
  EXPECT_EQ(id.ascension, 45);
  EXPECT_EQ(id.day, 3);
  EXPECT_EQ(id.sessionId.size(), 32u);

  ref.otherRefs.connection.cookie = std::nullopt;
  try {
    state_key(ref, kHero);
    FAIL();
  } catch (const LanternhopException& e) {
    // A missing session is reported as StateException, apart from the InternalError that a wrong
    // set name or a missing right to read gives.
    EXPECT_EQ(e.which(), LanternhopException::Case::StateException);
  }
}

TEST(StateIdentityTest, ResetStartsTheNewIdentityWithOnlyThePwd) {
  RefType ref = make_context();
  ref.otherRefs.connection.cookie = "PHPSESSID=abc123";
  set_state_value(ref, "character", "old", "1");
  reset_state_store(ref, kHero, "0123abcd");
  EXPECT_EQ(enumerate_state_keys(ref),
            (Listing{{"request", {}}, {"session", {"pwd"}}, {"character", {}}, {"ascension", {}}, {"day", {}}}));
  // The pwd is stored as JSON text, so the quotation marks are part of the value.
  EXPECT_EQ(get_state_value(ref, "session", "pwd"), "\"0123abcd\"");
  EXPECT_EQ(refSessionData(ref).stateStore.get().identity, state_key(ref, kHero));
}

TEST(StateIdentityTest, ResetWithoutASessionLeavesTheCellAlone) {
  RefType ref = make_context();
  set_state_value(ref, "character", "old", "1");
  // The context has no cookie, so no identity can be made. That must fail before the old sets are
  // replaced, or the entry checked below would be gone.
  EXPECT_THROW(reset_state_store(ref, kHero, "0123abcd"), LanternhopException);
  EXPECT_EQ(get_state_value(ref, "character", "old"), "1");
}

}  // namespace
}  // namespace lanternhop
