/*
 * Tests how stored state becomes a JSON document and how such a document is loaded back. Building
 * takes the character, ascension and day sets, whose values are JSON texts, and adds labels from
 * the character facts and a timestamp. Loading first needs a numeric turn count, then compares the
 * labels in the same order and stops at the first mismatch, so state from another ascension or day
 * is not taken over. Problems are printed, not thrown, in most of these cases, so many tests
 * compare the captured console lines too.
 */
#include "game/state_document.h"

#include <gtest/gtest.h>

#include "foundation/json_reader.h"
#include "foundation/json_writer.h"
#include "foundation/lanternhop_exception.h"
#include "support/console_capture.h"

namespace lanternhop {
namespace {

using testing::ConsoleCapture;
using Lines = std::vector<std::string>;
using Loaded = std::vector<std::string>;

// These facts give the labels "Hero", "45" and "45-3" that the documents below carry or
// deliberately miss.
const CharacterFacts kHero{"Hero", 45, 3};

RefType make_context() {
  RefType ref;
  ref.otherRefs.sessionData = make_session_data(Time{}, nullptr);
  // No delayed-store threads: these tests are about the cell alone.
  ref.globalRefs.environmentSettings.storeStateInActionbar = false;
  // state_to_json throws without this right; the test of that refusal takes it away again.
  ref.canReadState = true;
  return ref;
}

StateStoreValue sets(StateSet character, StateSet ascension, StateSet day) {
  StateStoreValue value;
  // set returns a reference, so the assignment replaces the whole set of that name.
  value.set(StateSetName::Character) = std::move(character);
  value.set(StateSetName::Ascension) = std::move(ascension);
  value.set(StateSetName::Day) = std::move(day);
  return value;
}

// The default count serves tests that look only at the sets; it appears in the document as
// turnsplayed 1234 and writes 1.
std::string document_text(const StateStoreValue& value, StoreCount count = {1234, 1}) {
  return write_json(state_document(kHero, value, count));
}

// The text must be a valid JSON object, because the parse result is used without a check.
JsonValue::Object members_of(const std::string& json) { return read_json_value(json).value->as_object(); }

TEST(StateDocumentTest, EmptySetsStillCarryLabelsAndStamp) {
  // The ascension is written as the string "45", not as a number, and loading accepts only the
  // string. A turn count of -1 is written like any other.
  EXPECT_EQ(document_text(sets({}, {}, {}), {-1, 7}),
            "{\"character\":{\"name\":\"Hero\",\"state\":{}},"
            "\"ascension\":{\"ascension\":\"45\",\"state\":{}},"
            "\"day\":{\"ascension-day\":\"45-3\",\"state\":{}},"
            "\"timestamp\":{\"turnsplayed\":-1,\"writes\":7}}");
}

TEST(StateDocumentTest, MembersStandInByteOrderOfTheirKeys) {
  // Capital B comes before the small letters, and "a.b" before "ab" because the dot has a lower
  // byte value than b. An order that ignored case would fail here.
  StateStoreValue value = sets({{"b", "1"}, {"a.b", "2"}, {"B", "3"}, {"ab", "4"}}, {}, {});
  EXPECT_NE(document_text(value).find("\"state\":{\"B\":3,\"a.b\":2,\"ab\":4,\"b\":1}"), std::string::npos);
}

TEST(StateDocumentTest, OnlyDottedFightKeysOfTheDaySetAreLeftOut) {
  // In the day set "fight.hp" and "fight." go, while "fight" and "fightx" lack the dot and
  // "Fight.x" differs in case. The same kind of key in the character set stays.
  StateStoreValue value = sets({{"fight.c", "1"}}, {},
                               {{"fight.hp", "1"}, {"fight.", "1"}, {"fight", "2"}, {"fightx", "3"}, {"Fight.x", "4"}});
  std::string text = document_text(value);
  EXPECT_NE(text.find("\"name\":\"Hero\",\"state\":{\"fight.c\":1}"), std::string::npos) << text;
  EXPECT_NE(text.find("\"ascension-day\":\"45-3\",\"state\":{\"Fight.x\":4,\"fight\":2,\"fightx\":3}"),
            std::string::npos)
      << text;
}

TEST(StateDocumentTest, ValueTextsBecomeParsedValuesOfAnyKind) {
  // Each value is a JSON text that is parsed and written anew: "\"x\"" becomes a string, and the
  // spaces inside the object are lost.
  StateStoreValue value = sets(
      {{"n", "12"}, {"s", "\"x\""}, {"t", "true"}, {"f", "false"}, {"z", "null"}, {"o", "{ \"a\" : [1, 2] }"}}, {}, {});
  EXPECT_NE(document_text(value).find(
                "\"state\":{\"f\":false,\"n\":12,\"o\":{\"a\":[1,2]},\"s\":\"x\",\"t\":true,\"z\":null}"),
            std::string::npos);
}

TEST(StateDocumentTest, BadValuesAreReportedInOrderThenOnceInAll) {
  // "1 2" starts with a valid number but has more behind it, so a value must be one complete JSON
  // text. The bad entries of the character set are reported before that of the day set.
  StateStoreValue value = sets({{"hp", "abc"}, {"ok", "1"}, {"two", "1 2"}}, {}, {{"d", "{"}});
  ConsoleCapture console;
  std::string text = document_text(value);
  EXPECT_EQ(console.lines(), (Lines{
                                 "ERROR: Could not convert JSON: (\"hp\",\"abc\")",
                                 "ERROR: Could not convert JSON: (\"two\",\"1 2\")",
                                 "ERROR: Could not convert JSON: (\"d\",\"{\")",
                                 "ERROR: Error(s) converting JSON",
                             }));
  EXPECT_NE(text.find("\"name\":\"Hero\",\"state\":{\"ok\":1}"), std::string::npos) << "the good entries stay";
}

TEST(StateDocumentTest, BuildingNeedsTheRightToReadState) {
  RefType ref = make_context();
  ref.canReadState = false;
  EXPECT_THROW(state_to_json(ref, kHero, {1, 1}), LanternhopException);
}

TEST(StateDocumentTest, StoreCounterCountsStoresAtOneTurnCount) {
  struct Case {
    StoreCount previous;
    std::int64_t turns;
    StoreCount next;
    const char* why;
  } cases[] = {
      {{-1, -1}, 1200, {1200, 1}, "the first store of a session"},
      {{1200, 1}, 1200, {1200, 2}, "a second store at the same turn count"},
      {{1200, 2}, 1200, {1200, 3}, "and a third"},
      {{1200, 3}, 1201, {1201, 1}, "a new turn count starts again"},
  };
  // The writes go up by one while the turn count stays the same and restart at 1 when it changes.
  // The starting pair of -1 and -1 needs no case of its own, since 1200 differs from -1.
  for (const auto& c : cases) EXPECT_EQ(next_store_count(c.previous, c.turns), c.next) << c.why;
}

TEST(StateDocumentTest, LoadingWithoutANumericTurnCountLoadsNothing) {
  // The turn count is absent, a string, or out of reach inside an array. The last two documents
  // hold a matching character with state, which would load if the timestamp were not checked
  // first.
  const char* documents[] = {
      "{}",
      "{\"timestamp\":{\"turnsplayed\":\"1234\"},\"character\":{\"name\":\"Hero\",\"state\":{\"a\":1}}}",
      "{\"timestamp\":[1234],\"character\":{\"name\":\"Hero\",\"state\":{\"a\":1}}}",
  };
  for (const char* document : documents) {
    RefType ref = make_context();
    // Put there beforehand to show that a refused load leaves existing entries alone.
    set_state_value(ref, "character", "kept", "1");
    ConsoleCapture console;
    EXPECT_EQ(loadStateFromJson(ref, kHero, members_of(document)), Loaded{"Nothing"}) << document;
    EXPECT_EQ(console.lines(),
              (Lines{"DEBUG: loadStateFromJson at 45", "INFO: No turnsplayed timestamp for server settings"}));
    EXPECT_EQ(get_state_value(ref, "character", "kept"), "1") << document;
  }
}

TEST(StateDocumentTest, TurnCountIsPrintedRoundedHalfToEven) {
  // Halves go to the even neighbour, so 12.5 gives 12 and 13.5 gives 14, while 2.5000001 is past
  // the half and gives 3. -0.4 is shown as 0 without a sign. The 30-digit number must keep every
  // digit, which neither a double nor a 64-bit integer could do.
  struct Case {
    const char* number;
    const char* shown;
  } cases[] = {
      {"12.5", "12"}, {"13.5", "14"}, {"-2.5", "-2"}, {"0.5", "0"}, {"2.5000001", "3"},
      {"-0.4", "0"},  {"1e3", "1000"}, {"1234", "1234"}, {"99.5", "100"}, {"123456789012345678901234567890", "123456789012345678901234567890"},
  };
  for (const auto& c : cases) {
    RefType ref = make_context();
    ConsoleCapture console;
    loadStateFromJson(ref, kHero, members_of(std::string("{\"timestamp\":{\"turnsplayed\":") + c.number + "}}"));
    EXPECT_TRUE(console.contains(std::string("INFO: Server settings are recent (") + c.shown + ",Nothing)")) << c.number;
  }
}

// A document of the stored shape whose labels the test chooses.
std::string document(const std::string& name, const std::string& ascension_label, const std::string& day_label) {
  // The labels are inserted as raw JSON, so the caller's quotes decide whether one is a string or
  // a number. Each set has keys of its own, which shows later which sets were loaded.
  return "{\"character\":{\"name\":" + name + ",\"state\":{\"c\":1}}," + "\"ascension\":{\"ascension\":" +
         ascension_label + ",\"state\":{\"a\":2}}," + "\"day\":{\"ascension-day\":" + day_label +
         ",\"state\":{\"d\":3,\"fight.x\":4}}," + "\"timestamp\":{\"turnsplayed\":1234,\"writes\":2}}";
}

TEST(StateDocumentTest, LabelsDecideHowFarLoadingGoes) {
  // A mismatch ends the loading: with ascension "44" only the character set is loaded, although
  // the day label "45-3" still matches.
  struct Case {
    std::string document;
    Loaded loaded;
    const char* why;
  } cases[] = {
      {document("\"Hero\"", "\"45\"", "\"45-3\""), {"character", "ascension", "day"}, "every label matches"},
      {document("\"hero\"", "\"45\"", "\"45-3\""), {"Nothing"}, "letter case counts in the name"},
      {document("\"Hero\"", "45", "\"45-3\""), {"character"}, "an ascension stored as a number never matches"},
      {document("\"Hero\"", "\"44\"", "\"45-3\""), {"character"}, "another ascension"},
      {document("\"Hero\"", "\"45\"", "\"45-2\""), {"character", "ascension"}, "another day"},
      {"{\"timestamp\":{\"turnsplayed\":1},\"character\":{\"name\":\"Hero\"}}", {"Nothing"},
       "a matching label without a state object loads nothing"},
  };
  for (const auto& c : cases) {
    RefType ref = make_context();
    // All five sets start with the key "old". A loaded set must then list only its new keys, which
    // shows that loading replaces a set and does not merge into it.
    for (const char* set : {"character", "ascension", "day", "session", "request"}) set_state_value(ref, set, "old", "0");
    EXPECT_EQ(loadStateFromJson(ref, kHero, members_of(c.document)), c.loaded) << c.why;
    // The listing runs request, session, character, ascension, day. As each set is loaded only
    // after the ones before it, the number of loaded names tells which entries should have
    // changed.
    auto listing = enumerate_state_keys(ref);
    const std::vector<std::string> old{"old"};
    EXPECT_EQ(listing[0].second, old) << "the request set is never loaded";
    EXPECT_EQ(listing[1].second, old) << "the session set is never loaded";
    // "Nothing" is itself a list of one name, so the size alone cannot show that the character set
    // was loaded.
    EXPECT_EQ(listing[2].second, c.loaded.size() >= 1 && c.loaded[0] != "Nothing" ? Loaded{"c"} : old) << c.why;
    EXPECT_EQ(listing[3].second, c.loaded.size() >= 2 ? Loaded{"a"} : old) << c.why;
    // Loading keeps "fight.x" when a document contains it; such day keys are left out only when a
    // document is built.
    EXPECT_EQ(listing[4].second, c.loaded.size() >= 3 ? (Loaded{"d", "fight.x"}) : old) << c.why;
  }
}

TEST(StateDocumentTest, LoadingPrintsEachAttemptBeforeComparing) {
  RefType ref = make_context();
  ConsoleCapture console;
  // The day label "1-1" does not match, yet the line about loading the day is expected below. That
  // line reports an attempt and does not prove that the set was loaded.
  loadStateFromJson(ref, kHero, members_of(document("\"Hero\"", "\"45\"", "\"1-1\"")));
  EXPECT_EQ(console.lines(), (Lines{
                                 "DEBUG: loadStateFromJson at 45",
                                 "INFO: Server settings are recent (1234,Nothing)",
                                 "INFO:   loading character state",
                                 "INFO:   loading ascension state",
                                 "INFO:   loading day state",
                             }));
}

TEST(StateDocumentTest, FirstObjectOfANameDecidesAndTheLastValueOfAKeyWins) {
  RefType ref = make_context();
  // The second character object has another name and an empty state. Had it been used, either the
  // label would not match or the entries would be gone.
  std::string text =
      "{\"timestamp\":{\"turnsplayed\":1},"
      "\"character\":{\"name\":\"Hero\",\"state\":{\"k\":1,\"k\":2,\"one\":1.0,\"s\":\"x\"}},"
      "\"character\":{\"name\":\"Other\",\"state\":{}}}";
  EXPECT_EQ(loadStateFromJson(ref, kHero, members_of(text)), (Loaded{"character"}));
  EXPECT_EQ(get_state_value(ref, "character", "k"), "2");
  // Values are stored as text written from the parsed value, so 1.0 comes back as "1".
  EXPECT_EQ(get_state_value(ref, "character", "one"), "1");
  EXPECT_EQ(get_state_value(ref, "character", "s"), "\"x\"");
}

TEST(StateDocumentTest, ABuiltDocumentLoadsBackWithoutFightEntries) {
  RefType from = make_context();
  set_state_value(from, "character", "c", "{\"a\":[1,\"x\"]}");
  set_state_value(from, "character", "fight.c", "true");
  set_state_value(from, "ascension", "a", "\"caf\\u00e9\"");
  set_state_value(from, "day", "d", "-3");
  // The name "fight" is no set of its own: the entry lands in the day set as "fight.hp", which is
  // why it is taken out of the expected day below.
  set_state_value(from, "fight", "hp", "10");
  set_state_value(from, "day", "spaced", "[ 1 , 2 ]");
  JsonValue built = state_to_json(from, kHero, {1234, 1});

  RefType to = make_context();
  EXPECT_EQ(loadStateFromJson(to, kHero, built.as_object()), (Loaded{"character", "ascension", "day"}));
  // The expected state starts from the source's own store and is then changed where a round trip
  // differs: the day's fight entry is gone and the spaced array comes back compact. The
  // character's "fight.c" must survive.
  StateStoreValue want = refSessionData(from).stateStore.get();
  want.set(StateSetName::Day).erase("fight.hp");
  want.set(StateSetName::Day)["spaced"] = "[1,2]";
  StateStoreValue got = refSessionData(to).stateStore.get();
  EXPECT_EQ(got.set(StateSetName::Character), want.set(StateSetName::Character));
  EXPECT_EQ(got.set(StateSetName::Day), want.set(StateSetName::Day));
  EXPECT_EQ(got.set(StateSetName::Ascension), (StateSet{{"a", "\"caf\xE9\""}}))
      << "a \\u escape comes back as the byte the reader made of it";
}

}  // namespace
}  // namespace lanternhop
