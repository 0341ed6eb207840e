/*
 * Looks up player ids and item descriptions from Lua against a fake game server. The item lookup
 * has two stages: the first call checks the id and sends the request, and the callback it returns
 * later gives the value or raises the error. Much of the checking is therefore done by counting
 * the item requests the server has recorded, to show when one goes out and that repeated callback
 * calls send no more.
 */
#include "scripting/game_lookup_functions.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_game.h"
#include "support/game_context.h"
#include "support/lua_test_state.h"

namespace lanternhop {
namespace {

using testing::FakeCharacter;
using testing::FakeGame;
using testing::LuaTestState;

// The call is wrapped in a function of its own, so an error raised while its arguments are worked
// out is caught too. A call that succeeds gives '(no error)', which no expected message equals.
std::string pcall_error(LuaTestState& lua, const std::string& call) {
  return lua.run("local ok, e = pcall(function() " + call + " end) if ok then return '(no error)' end return e");
}

class GameLookupTest : public ::testing::Test {
 protected:
  GameLookupTest() {
    // The status (for the pwd of the chat command) is loaded, as for every request.
    refFetchPage(ref)(ref, parse_uri_ref("/main.php"), std::nullopt, true).waitPage();
    lua.register_function("get_player_id", get_player_id, ref);
    lua.register_function("get_api_itemid_info", get_api_itemid_info, ref);
  }
  // Counts by the query text, so the page and status requests made by the constructor are left
  // out.
  std::size_t item_requests() {
    std::size_t count = 0;
    for (const auto& request : game.server().requests())
      if (request.target.find("what=item") != std::string::npos) ++count;
    return count;
  }

  // Declared first because ref takes its address and session cookie. It is also destroyed last,
  // after the Lua state and the context that may still use it.
  FakeGame game;
  RefType ref = testing::make_game_context(game.base_url(), game.session_cookie(), testing::ConnectionKind::KeepAlive);
  LuaTestState lua;
};

TEST_F(GameLookupTest, PlayerIdsComeFromTheGameAndAnUnknownNameGivesNothing) {
  FakeCharacter other;
  other.name = "Other Player";
  other.playerId = 42;
  game.add_account(other);
  EXPECT_EQ(lua.run("return get_player_id('Other Player') + 1"), "43") << "a Lua number";
  // select('#', ...) tells no result from a nil: a returned nil would count as 1.
  EXPECT_EQ(lua.run("return select('#', get_player_id('Nobody'))"), "0");
  EXPECT_EQ(pcall_error(lua, "get_player_id()"), "Hostside exception in get_player_id: Lua error: Wrong parameter 1");
}

TEST_F(GameLookupTest, TheItemCallbackGivesTheItemAsLuaValues) {
  game.set_item_info(25, R"({"name":"helmet turtle","power":"10","tags":["hat",1]})");
  // A global, not a local, since the callback has to last into the following run and view calls.
  lua.run("callback = get_api_itemid_info(25)");
  EXPECT_EQ(lua.view("callback()"), "{name=\"helmet turtle\",power=\"10\",tags={1=\"hat\",2=1}}");
  EXPECT_EQ(lua.view("callback().name"), "\"helmet turtle\"") << "called again, the same value";
  // Two calls of the callback, one request: the outcome is kept after the lookup.
  EXPECT_EQ(item_requests(), 1u);
}

TEST_F(GameLookupTest, AnItemLookupStartsAtOnceAndItsCallbackRaisesTheLookupsError) {
  // The reply is valid JSON, but a bare string and not an object, so the lookup itself fails.
  game.set_item_info(26, R"("just a string")");
  lua.run("callback = get_api_itemid_info('26')");
  // The page and the status, then the item: it goes out before the callback runs.
  ASSERT_TRUE(game.server().wait_for_requests(3));
  // Without the wait above, this count could be taken before the request had reached the server.
  EXPECT_EQ(item_requests(), 1u) << "a numeric text is a number";
  std::string error = pcall_error(lua, "callback()");
  EXPECT_EQ(error.rfind("Hostside exception in get_api_itemid_info_callback: Error loading API: ", 0), 0u) << error;
  // The full text is compared with the first error, so a failure is kept like a value and is not
  // looked up again.
  EXPECT_EQ(pcall_error(lua, "callback()"), error) << "the same outcome on every call";
  EXPECT_EQ(item_requests(), 1u);
}

TEST_F(GameLookupTest, AnItemIdThatIsNoNumberIsRefused) {
  // The empty text makes a call with no argument. All three are refused by the first call, not by
  // a callback.
  for (const char* args : {"'abc'", "", "{}"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(pcall_error(lua, std::string("get_api_itemid_info(") + args + ")"),
              "Hostside exception in get_api_itemid_info: Lua error: Wrong parameter 1");
  }
  // The check comes before the request, so the server never hears of a bad id.
  EXPECT_EQ(item_requests(), 0u);
}

}  // namespace
}  // namespace lanternhop
