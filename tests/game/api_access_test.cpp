/*
 * Runs the game API calls against a fake game server: raw page requests, status, inventory, item
 * info and player lookup. A test first sets the fake's answers, then builds a session context for
 * its address, and then checks the returned value or error and, in several cases, the request that
 * arrived. Tests that read the status or look up a player mostly fetch /main.php and wait for it
 * beforehand, while the raw post test relies on the reload that the post triggers.
 */
#include "game/api_access.h"

#include <gtest/gtest.h>

#include "foundation/lanternhop_exception.h"
#include "support/error_of.h"
#include "support/console_capture.h"
#include "support/fake_game.h"
#include "support/game_context.h"

namespace lanternhop {
namespace {

using testing::error_of;
using testing::ConnectionKind;
using testing::ConsoleCapture;
using testing::FakeGame;

class ApiAccessTest : public ::testing::Test {
 protected:
  // Without a cookie the session is not logged in, which is how the login page case is set up.
  RefType context(std::optional<std::string> cookie) {
    return testing::make_game_context(game.base_url(), std::move(cookie), ConnectionKind::KeepAlive);
  }
  RefType logged_in() { return context(game.session_cookie()); }

  // The test framework builds a new fixture for each test, so pages, accounts and recorded
  // requests start over. That is why at(0) below means the first request of the same test.
  FakeGame game;
};

TEST_F(ApiAccessTest, ARawGetAcceptsTheSamePathWithAnotherQuery) {
  game.add_redirect("/inventory.php?which=1", "/inventory.php?which=2");
  game.add_page("/inventory.php", "your stuff");
  RefType ref = logged_in();
  RawPageWait wait = raw_get_page("/inventory.php?which=1", ref);
  EXPECT_EQ(wait(), "your stuff");
  EXPECT_EQ(wait(), "your stuff") << "a wait may run again";
}

TEST_F(ApiAccessTest, ARawGetThatEndsAtTheLoginPageMeansNotLoggedIn) {
  RefType ref = context(std::nullopt);
  ConsoleCapture console;
  EXPECT_EQ(error_of([&] { raw_get_page_text("/main.php", ref); }), "Not logged in");
  EXPECT_TRUE(console.lines().empty()) << "no INFO line for this case";
}

// The requested text is compared as written: "main.php" lacks the leading slash of "/main.php", so
// the answer is refused although the server sent the intended page.
TEST_F(ApiAccessTest, ABareFileNameNeverMatchesTheAnswersPath) {
  RefType ref = logged_in();
  ConsoleCapture console;
  std::string received = game.server().url("/main.php");
  EXPECT_EQ(error_of([&] { raw_get_page_text("main.php", ref); }),
            "Error loading URL: main.php, received: " + received);
  EXPECT_TRUE(console.contains("INFO: got uri: " + received + " when raw-getting main.php"));
}

TEST_F(ApiAccessTest, ARawPostReloadsTheStatusBehindIt) {
  RefType ref = logged_in();
  // The slot is taken before the post so that it can be compared afterwards. The comparison is by
  // identity, so a reload counts even if the content were equal.
  OneShot<JsonValue> before = refSessionData(ref).apiStatusSlot.get();
  EXPECT_EQ(raw_post_page("/adventure.php", {{"action", "fight"}}, ref), "You adventure. Turn 101");
  EXPECT_FALSE(refSessionData(ref).apiStatusSlot.get().same_slot(before));
  EXPECT_EQ(get_api_info(ref).apiTurnsPlayed(), 101);
  // The post is expected at the front, ahead of the requests that reload the status.
  auto posted = game.server().requests().at(0);
  EXPECT_EQ(posted.method, "POST");
  EXPECT_EQ(posted.body, "action=fight");
}

TEST_F(ApiAccessTest, StatusAndInventoryComeFromTheCurrentStatusObject) {
  RefType ref = logged_in();
  refFetchPage(ref)(ref, parse_uri_ref("/main.php"), std::nullopt, true).waitPage();

  EXPECT_EQ(get_api_json(ref), current_api_json(ref));
  ApiInfo info = get_api_info(ref);
  EXPECT_EQ(info.apiPlayerId(), 1234567);
  EXPECT_EQ(info.apiPwd(), game.character().pwd);
  EXPECT_EQ(api_status_value(ref).find("name")->as_string(), "Testchar");
  EXPECT_TRUE(api_inventory_value(ref).is_object());
  using Counts = std::vector<std::pair<std::int64_t, std::int64_t>>;
  EXPECT_EQ(api_inventory_counts(ref), (Counts{{1, 3}, {25, 7}})) << "a number and a string count, in member order";
}

TEST_F(ApiAccessTest, AStatusWithoutInventoryFailsOnlyTheInventory) {
  // The inventory is an array here instead of an object. The name must still be readable, while
  // both inventory readers have to fail.
  game.set_api_raw_body(R"({"status":{"name":"Testchar"},"inventory":[]})");
  RefType ref = logged_in();
  refFetchPage(ref)(ref, parse_uri_ref("/main.php"), std::nullopt, true).waitPage();
  EXPECT_EQ(get_api_info(ref).apiName(), "Testchar");
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(error_of([&] { api_inventory_value(ref); }).rfind("Internal error: ", 0), 0u);
  EXPECT_EQ(error_of([&] { api_inventory_counts(ref); }).rfind("Internal error: ", 0), 0u);
}

TEST_F(ApiAccessTest, ItemInfoMustBeAJsonObjectOrArray) {
  game.set_item_info(25, R"({"name":"helmet turtle","power":"10"})");
  game.set_item_info(26, R"("just a string")");
  game.set_item_info(27, "<html>no</html>");
  RefType ref = logged_in();
  // All four requests are started before a result is asked for. The bad answers must therefore
  // raise their error when the returned function is called, not here.
  auto turtle = get_api_item_info(25, ref);
  auto unknown = get_api_item_info(99, ref);
  auto bare_string = get_api_item_info(26, ref);
  auto html = get_api_item_info(27, ref);

  EXPECT_EQ(turtle().find("name")->as_string(), "helmet turtle");
  // No info was set for item 99, and the fake's array answer is accepted.
  EXPECT_TRUE(unknown().is_array());
  EXPECT_EQ(error_of([&] { bare_string(); }).rfind("Error loading API: ", 0), 0u);
  EXPECT_EQ(error_of([&] { html(); }).rfind("Error loading API: ", 0), 0u);
  std::string target = game.server().requests().at(0).target;
  EXPECT_NE(target.find("/api.php?what=item&for=lanternhop+3.49-dev+by+Lanternwright&format=json&id=25"),
            std::string::npos)
      << target;
}

TEST_F(ApiAccessTest, WhoisFindsExactlyOnePlayerLink) {
  testing::FakeCharacter other;
  other.name = "Other Player";
  other.playerId = 42;
  game.add_account(other);
  RefType ref = logged_in();
  refFetchPage(ref)(ref, parse_uri_ref("/main.php"), std::nullopt, true).waitPage();

  EXPECT_EQ(whois_player_id("Other Player", ref), 42);
  // The page fetch came earlier, so the lookup is the last request recorded.
  std::string target = game.server().requests().back().target;
  EXPECT_NE(target.find("/submitnewchat.php?pwd=" + game.character().pwd + "&graf=/whois+Other+Player"),
            std::string::npos)
      << target;

  EXPECT_EQ(whois_player_id("Nobody", ref), std::nullopt);
  std::string link = "<a target=mainpane href=\"showplayer.php?who=42\">";
  // Both links name player 42, yet the result is empty: the number of links decides, not whether
  // their ids agree.
  game.set_chat_answer(link + "x</a> and " + link + "y</a>");
  EXPECT_EQ(whois_player_id("Other Player", ref), std::nullopt) << "two links are no answer";
}

}  // namespace
}  // namespace lanternhop
