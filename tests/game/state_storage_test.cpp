// The state kept in the game's action-bar storage, against the fake game.
#include "game/state_storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "foundation/json_reader.h"
#include "foundation/json_writer.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/uri_query.h"
#include "game/api_access.h"
#include "game/state_store.h"
#include "support/console_capture.h"
#include "support/fake_game.h"
#include "support/game_context.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

using testing::read_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ActionbarAnswer;
using testing::ConsoleCapture;
using testing::FakeGame;
using testing::ManualClock;
using testing::ScopedEnv;
using testing::TempDir;

// The text must be valid JSON, because the parsed value is dereferenced without a check.
JsonValue parse(const std::string& text) { return *read_json_value(text).value; }

// The "writes" counter of the document in an action-bar text.
std::int64_t writes_of(const std::string& bar) {
  // Held in a local so that the document outlives the chain of find results below. Each member on
  // the path must exist, so this only suits a bar that a store has already written.
  JsonValue value = parse(bar);
  return *json_number_to_int64(value.find("lanternhop json state")->find("timestamp")->find("writes")->as_number());
}

class StateStorageTest : public ::testing::Test {
 protected:
  // Works from a temporary directory because the copy of an invalid action bar is written under a
  // bare file name, relative to the current directory. The old directory is saved in the
  // initialiser list, before the body changes it.
  StateStorageTest() : old_cwd_(fs::current_path()) { fs::current_path(work_.path()); }
  // The destructor body runs before the members are destroyed, so the process has left work_ by
  // the time that directory goes away.
  ~StateStorageTest() override { fs::current_path(old_cwd_); }

  // A logged-in session whose status is loaded and whose last store lies long ago.
  RefType session(std::optional<std::string> cookie = std::nullopt) {
    RefType ref = testing::make_game_context(game_.base_url(), cookie ? cookie : game_.session_cookie(),
                                             testing::ConnectionKind::KeepAlive);
    ref.canReadState = true;
    ref.globalRefs.clock = clock_;
    // A delayed store does nothing when another store happened shortly before it. An hour's
    // distance keeps that rule from affecting the first store of a test.
    refSessionData(ref).lastStateStoreTime.set(clock_->now() - 1h);
    reload_status(ref);
    return ref;
  }
  void reload_status(const RefType& ref) {
    // Waits for the page, so the character's status is in the session when this returns. Tests
    // call it again after changing the fake account, since the session would otherwise go on with
    // the old status.
    refFetchPage(ref)(ref, parse_uri_ref("/main.php"), std::nullopt, true).waitPage();
  }
  std::string local_copy() const { return read_file(base_.path() / "state" / "state-1234567.json"); }
  // The bars of every POST to /actionbar.php so far, in order.
  std::vector<std::string> posted_bars() {
    std::vector<std::string> bars;
    for (const auto& request : game_.server().requests())
      if (request.method == "POST" && request.target.find("/actionbar.php") != std::string::npos)
        for (const auto& [name, value] : form_decode_pairs(request.body))
          if (name == "bar") bars.push_back(value);
    return bars;
  }

  FakeGame game_;
  TempDir base_;
  ScopedEnv directory_{"LANTERNHOP_DIRECTORY", base_.str().c_str()};
  TempDir work_;
  fs::path old_cwd_;
  // Time moves only when a test calls advance, so a delayed-store thread sleeps until the test
  // lets it go. The context shares this clock with the fixture.
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(std::chrono::system_clock::time_point(1'700'000'000s));
};

TEST_F(StateStorageTest, StoresKeepForeignMembersAndCountWritesPerTurn) {
  // The foreign members a and b must survive in their order. Both lanternhop members, the text one
  // and the old document, must go, and the new document is added at the end.
  game_.set_actionbar(R"({"a":1,"lanternhop state":"x","lanternhop json state":{"old":true},"b":[2,3]})");
  RefType ref = session();
  ensure_state_loaded(ref);
  ASSERT_EQ(game_.actionbar_fetches(), 1u);

  ConsoleCapture console;
  // This also starts a delayed-store thread, but the test never advances the clock, so the posts
  // counted below come from the explicit store_settings calls. The value is JSON text, which is
  // why the document shows k as the number 1 and not as a string.
  set_state_value(ref, "character", "k", "1");
  store_settings(ref);
  const std::string first =
      R"({"a":1,"b":[2,3],"lanternhop json state":{"character":{"name":"Testchar","state":{"k":1}},)"
      R"("ascension":{"ascension":"3","state":{}},"day":{"ascension-day":"3-3","state":{}},)"
      R"("timestamp":{"turnsplayed":100,"writes":1}}})";
  EXPECT_EQ(game_.actionbar(), first);
  EXPECT_EQ(game_.actionbar_fetches(), 2u) << "the first store fetches the game's bar";
  // The local copy is the sent bar plus a line feed, while the logged size counts the bar alone.
  EXPECT_EQ(local_copy(), first + "\n");
  EXPECT_TRUE(console.contains("INFO: Stored settings on server (" + std::to_string(first.size()) + " bytes)."));

  set_state_value(ref, "character", "k", "2");
  store_settings(ref);
  EXPECT_EQ(game_.actionbar_fetches(), 2u) << "the second store starts from the cached bar";
  EXPECT_EQ(writes_of(game_.actionbar()), 2);

  raw_post_page("/adventure.php", {}, ref);  // a turn passes; the status is reloaded
  set_state_value(ref, "character", "k", "3");
  store_settings(ref);
  EXPECT_EQ(writes_of(game_.actionbar()), 1) << "a new turn count starts the counter again";
  EXPECT_EQ(game_.actionbar_posts(), 3u);
}

TEST_F(StateStorageTest, UnchangedSetsAndFightEntriesAreNotSentAgain) {
  RefType ref = session();
  ensure_state_loaded(ref);
  set_state_value(ref, "day", "d", "1");
  store_settings(ref);
  store_settings(ref);
  EXPECT_EQ(game_.actionbar_posts(), 1u) << "nothing changed";

  // Moves the time away from that of the first store, so the last check can tell that the store
  // below noted a new time although it sent nothing.
  clock_->advance(30s);
  // The entry goes into the day set, but stores leave fight entries out, so the day set still
  // equals what was sent last.
  set_state_value(ref, "fight", "hp", "10");
  store_settings(ref);
  EXPECT_EQ(game_.actionbar_posts(), 1u) << "fight entries are never stored";
  EXPECT_EQ(refSessionData(ref).lastStateStoreTime.get(), clock_->now()) << "the time is noted all the same";
}

TEST_F(StateStorageTest, ChangesFiveSecondsApartGiveOneStore) {
  RefType ref = session();
  ensure_state_loaded(ref);
  ConsoleCapture console;

  set_state_value(ref, "day", "a", "1");  // second 0
  // The thread must be asleep before the clock moves. If it began its wait only after the advance,
  // it would count from second 5 and wake at 15 instead of 10. The other waits for sleepers ahead
  // of an advance have the same reason.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(5s);
  set_state_value(ref, "day", "b", "2");  // second 5
  ASSERT_TRUE(clock_->wait_for_sleepers(2));

  clock_->advance(5s);  // second 10: the first change's thread stores both
  ASSERT_TRUE(game_.wait_for_actionbar_posts(1));
  // The post reaching the game does not show that the storing thread has dealt with the answer.
  // Its log line does, and only then may the clock move on to the second thread.
  ASSERT_TRUE(console.wait_for_line("INFO: Stored settings on server (" + std::to_string(game_.actionbar().size()) +
                                    " bytes)."));
  EXPECT_EQ(parse(game_.actionbar()).find("lanternhop json state")->find("day")->find("state")->as_object().size(), 2u);

  clock_->advance(5s);  // second 15: the second thread finds a store 5 s ago
  ASSERT_TRUE(clock_->wait_for_sleepers(0));
  EXPECT_EQ(game_.actionbar_posts(), 1u);
}

TEST_F(StateStorageTest, ChangesTwelveSecondsApartGiveTwoStores) {
  RefType ref = session();
  ensure_state_loaded(ref);
  set_state_value(ref, "day", "a", "1");  // second 0
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(10s);
  ASSERT_TRUE(game_.wait_for_actionbar_posts(1));  // stored at second 10

  // The second thread wakes at 12 + 10 = 22, when the last store is 12 s old, so it stores again.
  // In the test with changes five seconds apart the last store was only 5 s old and the thread
  // sent nothing.
  clock_->advance(2s);
  set_state_value(ref, "day", "b", "2");  // second 12
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(10s);  // second 22
  ASSERT_TRUE(game_.wait_for_actionbar_posts(2));
  EXPECT_EQ(posted_bars().size(), 2u);
}

// A session that is dropped writes what its delayed store waits for at once, and
// the delayed store then finds nothing left to send.
TEST_F(StateStorageTest, APendingStoreIsWrittenAtOnceWhenAsked) {
  RefType ref = session();
  ensure_state_loaded(ref);
  // store_pending_settings gets the session data and no context, so everything the waiting store
  // needs must be reachable through pendingStore. That is also why the cell has to be empty again
  // at the end.
  const SessionDataType& data = refSessionData(ref);
  store_pending_settings(data);
  EXPECT_EQ(game_.actionbar_posts(), 0u) << "nothing waits";

  set_state_value(ref, "character", "k", "1");
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  store_pending_settings(data);
  EXPECT_EQ(game_.actionbar_posts(), 1u) << "written before the call returns, the clock unmoved";
  EXPECT_EQ(write_json(*parse(game_.actionbar()).find("lanternhop json state")->find("character")->find("state")),
            R"({"k":1})");

  // The early store does not cancel the thread. It still wakes after its wait, finds the sets
  // equal to what was sent and leaves the post count at 1.
  clock_->advance(kDelayedStoreWait);
  ASSERT_TRUE(clock_->wait_for_sleepers(0));
  EXPECT_EQ(game_.actionbar_posts(), 1u);
  EXPECT_EQ(data.pendingStore.get(), nullptr) << "the session no longer holds itself through its store";
}

TEST_F(StateStorageTest, EveryChangeOfAStoredSetStartsOneDelayedStore) {
  RefType ref = session();
  ensure_state_loaded(ref);
  // The cases share one session and build on each other, so their order matters. The fight entry x
  // and the day entry fight.b, set by two earlier cases, are what the reset later removes, giving
  // its two threads; fightx has no dot and stays.
  struct Case {
    std::function<void()> change;
    std::size_t threads;
    const char* why;
  } cases[] = {
      {[&] { set_state_value(ref, "session", "s", "1"); }, 0, "the session set is never stored"},
      {[&] { set_state_value(ref, "request", "r", "1"); }, 0, "nor the request set"},
      {[&] { delete_state_value(ref, "character", "missing"); }, 1, "deleting a missing key still counts"},
      {[&] { set_state_value(ref, "fight", "x", "1"); }, 1, "a fight entry is a day entry"},
      {[&] {
         set_state_value(ref, "day", "fight.b", "1");
         set_state_value(ref, "day", "fightx", "1");
       },
       2, "two changes, two threads"},
      {[&] { reset_fight_values(ref); }, 2, "one per removed fight entry (fight.b and fight.x)"},
      {[&] { EXPECT_THROW(set_state_value(ref, "Day", "k", "1"), LanternhopException); }, 0,
       "a refused change starts nothing"},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_TRUE(clock_->wait_for_sleepers(c.threads)) << c.why;
    // Let them run: after the store here they find nothing new to send.
    store_settings(ref);
    // Brings the number of sleepers back to zero, so the next case counts only the threads it
    // starts itself.
    clock_->advance(kDelayedStoreWait);
    ASSERT_TRUE(clock_->wait_for_sleepers(0)) << c.why;
  }
}

TEST_F(StateStorageTest, AFailedLoadBlocksStoresUntilALoadSucceeds) {
  game_.set_actionbar(R"({"lanternhop json state":{"character":{"name":"Testchar","state":{"saved":1}},)"
                      R"("timestamp":{"turnsplayed":90,"writes":1}}})");
  // The game holds a saved set, but the load cannot fetch it, so the session is left with empty
  // sets that must not be sent.
  game_.set_actionbar_answer(ActionbarAnswer::FetchFails);
  RefType ref = session();
  EXPECT_THROW(ensure_state_loaded(ref), LanternhopException);

  ConsoleCapture console;
  set_state_value(ref, "character", "new", "1");
  // Three ways to store are tried while the load is missing: the direct call, the delayed thread
  // woken by the advance, and store_settings_on_server. None of them may reach the game.
  store_settings(ref);
  clock_->advance(kDelayedStoreWait);
  ASSERT_TRUE(clock_->wait_for_sleepers(0));
  store_settings_on_server(ref);
  EXPECT_EQ(game_.actionbar_posts(), 0u) << "the empty sets must not replace the saved ones";
  EXPECT_TRUE(console.contains("INFO: Settings not stored: they have not been loaded from the server yet."));

  game_.set_actionbar_answer(ActionbarAnswer::Normal);
  ensure_state_loaded(ref);
  EXPECT_EQ(game_.actionbar_fetches(), 2u) << "the failed load is tried again";
  EXPECT_EQ(get_state_value(ref, "character", "saved"), "1");
  // Sets the key again, so the two entries expected below do not depend on whether the value set
  // before the load survived it.
  set_state_value(ref, "character", "new", "2");
  store_settings(ref);
  EXPECT_EQ(parse(game_.actionbar()).find("lanternhop json state")->find("character")->find("state")->as_object().size(),
            2u);
}

TEST_F(StateStorageTest, AnActionBarThatIsNoObjectIsReplacedAndKeptInAFile) {
  const char* texts[] = {"", "not json", "[1,2]", "\"text\""};
  for (const char* text : texts) {
    // Each text gets its own game and context, so the post, the cached bar and the loaded state of
    // one round cannot affect the next.
    FakeGame game;
    game.set_actionbar(text);
    RefType ref = testing::make_game_context(game.base_url(), game.session_cookie(), testing::ConnectionKind::KeepAlive);
    ref.canReadState = true;
    ref.globalRefs.clock = clock_;
    reload_status(ref);

    ConsoleCapture console;
    ensure_state_loaded(ref);
    auto lines = console.lines();
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_TRUE(lines[0].starts_with("WARNING: Invalid actionbar data: ")) << lines[0];
    EXPECT_EQ(lines[1], "WARNING:   Your server data has most likely been corrupted by a buggy script.");

    // The load has already warned once. Clearing the console makes sure that the warning checked
    // next comes from the store, which fetches the bar for itself and saves the bad text before
    // replacing it.
    console.clear();
    set_state_value(ref, "ascension", "a", "1");
    store_settings(ref);
    EXPECT_TRUE(console.lines().at(0).starts_with("WARNING: Invalid actionbar data: ")) << text;
    // The file name is made from the clock's time, and the clock has not moved since the store, so
    // the same name can be computed here.
    EXPECT_EQ(read_file(work_.path() / invalid_actionbar_file_name(clock_->now())), text);
    JsonValue bar = parse(game.actionbar());
    ASSERT_EQ(bar.as_object().size(), 1u) << text;
    EXPECT_EQ(bar.as_object()[0].first, "lanternhop json state");
    // Lets this round's delayed thread wake while its game still exists. It also moves the clock
    // on, so the next text is saved under another file name.
    clock_->advance(kDelayedStoreWait);
    ASSERT_TRUE(clock_->wait_for_sleepers(0));
  }
}

TEST_F(StateStorageTest, InvalidDataFileNameRoundsToTheEvenSecond) {
  using std::chrono::system_clock;
  EXPECT_EQ(invalid_actionbar_file_name(system_clock::time_point(1'700'000'000'400ms)),
            "invalid-actionbar-data-1700000000.json");
  // An exact half goes to the even neighbour: ...000.5 gives ...000, while ...001.5 below gives
  // ...002. Rounding halves up would turn this case into ...001, and cutting off the fraction
  // would turn the next one into ...001.
  EXPECT_EQ(invalid_actionbar_file_name(system_clock::time_point(1'700'000'000'500ms)),
            "invalid-actionbar-data-1700000000.json");
  EXPECT_EQ(invalid_actionbar_file_name(system_clock::time_point(1'700'000'001'500ms)),
            "invalid-actionbar-data-1700000002.json");
}

TEST_F(StateStorageTest, WithStoringDisabledNothingIsStoredButStateLoads) {
  game_.set_actionbar(R"({"lanternhop json state":{"character":{"name":"Testchar","state":{"saved":1}},)"
                      R"("timestamp":{"turnsplayed":90,"writes":1}}})");
  RefType ref = session();
  // Turns off the post, the delayed thread and the local copy together. Loading and changes in
  // memory go on as before.
  ref.globalRefs.environmentSettings.storeStateInActionbar = false;
  ensure_state_loaded(ref);
  EXPECT_EQ(get_state_value(ref, "character", "saved"), "1");
  set_state_value(ref, "character", "k", "1");
  EXPECT_EQ(clock_->sleepers(), 0u);
  store_settings(ref);
  EXPECT_EQ(game_.actionbar_posts(), 0u);
  EXPECT_FALSE(fs::exists(base_.path() / "state" / "state-1234567.json"));
}

TEST_F(StateStorageTest, StateLoadsOncePerIdentity) {
  game_.set_actionbar(R"({"lanternhop json state":{"character":{"name":"Testchar","state":{"c":1}},)"
                      R"("ascension":{"ascension":"3","state":{"a":2}},"day":{"ascension-day":"3-3","state":{"d":3}},)"
                      R"("timestamp":{"turnsplayed":90,"writes":1}}})");
  RefType ref = session();
  ConsoleCapture console;
  // The sets come in the order request, session, character, ascension, day, so index 1 is the
  // session set and index 4 the day set.
  std::array<StateSet, 5> sets = ensure_state_loaded(ref);
  EXPECT_TRUE(console.contains("INFO: settings loaded: [\"character\",\"ascension\",\"day\"]"));
  // Values are JSON text, so the pwd is held with its quotation marks. It is put there by the load
  // itself and is not part of the saved document.
  EXPECT_EQ(sets[1], (StateSet{{"pwd", "\"" + game_.character().pwd + "\""}}));
  EXPECT_EQ(sets[4], (StateSet{{"d", "3"}}));
  ensure_state_loaded(ref);
  EXPECT_EQ(game_.actionbar_fetches(), 1u);

  testing::FakeCharacter next_day = game_.character();
  // Only the day differs from the first account. The identity changes with it, so the next call
  // loads again, and the saved day set is passed over because its 3-3 no longer matches ascension
  // 3, day 4.
  next_day.daysThisRun = 4;
  game_.add_account(next_day);
  reload_status(ref);
  EXPECT_TRUE(ensure_state_loaded(ref)[4].empty()) << "yesterday's day set is not loaded";
  EXPECT_EQ(game_.actionbar_fetches(), 2u);

  RefType other_cookie = testing::with_cookie(ref, game_.session_cookie());
  ensure_state_loaded(other_cookie);
  EXPECT_EQ(game_.actionbar_fetches(), 3u) << "a new session id loads again";
}

TEST_F(StateStorageTest, ABarWithoutAnObjectDocumentLoadsNothingQuietly) {
  // One bar has no document at all and the other has a text in its place. Both are valid JSON
  // objects, so neither brings the warnings that a bar which is no object gets.
  for (const char* text : {R"({"x":1})", R"({"lanternhop json state":"s"})"}) {
    game_.set_actionbar(text);
    RefType ref = session();
    ConsoleCapture console;
    std::array<StateSet, 5> sets = ensure_state_loaded(ref);
    EXPECT_TRUE(console.lines().empty()) << text;
    // The session set is left out of this check because a load puts the pwd into it.
    EXPECT_TRUE(sets[2].empty() && sets[3].empty() && sets[4].empty()) << text;
  }
}

// Without the storage lock two stores would read the same counter and both send 1.
TEST_F(StateStorageTest, StoresOfOneSessionRunOneAfterTheOther) {
  RefType ref = session();
  ensure_state_loaded(ref);
  std::vector<std::thread> threads;
  // store_settings_on_server sends even when nothing has changed, unlike store_settings, so four
  // calls without a change give four posts.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { store_settings_on_server(ref); });
  for (auto& t : threads) t.join();
  // A set drops duplicates, so two stores that sent the same counter would leave fewer than four
  // numbers. It also makes the order in which the threads got their turn irrelevant.
  std::set<std::int64_t> writes;
  for (const auto& bar : posted_bars()) writes.insert(writes_of(bar));
  EXPECT_EQ(writes, (std::set<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(game_.actionbar_fetches(), 2u) << "only the first store fetches";
}

TEST_F(StateStorageTest, AFailedPostIsSentAgainByTheNextStore) {
  RefType ref = session();
  ensure_state_loaded(ref);
  game_.set_actionbar_answer(ActionbarAnswer::StoreFails);
  set_state_value(ref, "character", "k", "1");
  EXPECT_THROW(store_settings(ref), LanternhopException);
  // The cached bar is dropped when a post fails, so the next store fetches the bar again and
  // starts from what the game really holds.
  EXPECT_EQ(refSessionData(ref).cachedActionbar.get(), std::nullopt);

  game_.set_actionbar_answer(ActionbarAnswer::Normal);
  // Nothing is changed in between, so this store sends only because the failed one was not
  // recorded as sent. The failed attempt is still among the two posts counted below.
  store_settings(ref);
  EXPECT_EQ(game_.actionbar_posts(), 2u);
  EXPECT_EQ(parse(game_.actionbar()).find("lanternhop json state")->find("character")->find("state")->find("k")->as_number(),
            json_number_from_int64(1));
  EXPECT_EQ(writes_of(game_.actionbar()), 1) << "the failed store did not count";
}

}  // namespace
}  // namespace lanternhop
