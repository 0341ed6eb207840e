// A whole game session against the fake game: log in, fetch pages on either kind of
// session connection, and read the player's status.
#include <gtest/gtest.h>

#include "foundation/md5_hex.h"
#include "foundation/program_version.h"
#include "game/api_access.h"
#include "game/challenge_login.h"
#include "game/page_fetch.h"
#include "support/fake_game.h"
#include "support/game_context.h"

namespace lanternhop {
namespace {

using testing::ConnectionKind;

// The parameter is the kind of session connection, so the same session is played once over each.
class GameSessionTest : public ::testing::TestWithParam<ConnectionKind> {};

// The lambda supplies readable test names in place of an index; GoogleTest accepts only letters,
// digits and underscores there.
INSTANTIATE_TEST_SUITE_P(BothConnectionKinds, GameSessionTest,
                         ::testing::Values(ConnectionKind::KeepAlive, ConnectionKind::Http10),
                         [](const auto& info) { return info.param == ConnectionKind::KeepAlive ? "KeepAlive" : "Http10"; });

TEST_P(GameSessionTest, LogInFetchPagesAndReadTheStatus) {
  testing::FakeGame game;
  std::optional<std::string> cookie =
      login_to_game(program_version_text(), parse_uri_ref(game.base_url()), "Testchar", md5_hex("hunter2"));
  ASSERT_TRUE(cookie);
  RefType ref = testing::make_game_context(game.base_url(), cookie, GetParam());

  // Both fetches are started before either is waited for, so each FetchWaiters must deliver its
  // own page and its own status.
  FetchWaiters main_page = fetch_game_page(ref, parse_uri_ref("/main.php"), std::nullopt, true);
  FetchWaiters adventure = fetch_game_page(ref, parse_uri_ref("/adventure.php"), std::nullopt, true);
  EXPECT_EQ(main_page.waitPage().pageBody, "Main page of Testchar");
  EXPECT_EQ(adventure.waitPage().pageBody, "You adventure. Turn 101");
  // The adventure raises the turn count from 100 to 101. The 100 here shows that the main page's
  // status was read before the adventure ran, even though the wait comes after both were started.
  EXPECT_EQ(parse_api_status(main_page.waitStatus()).apiTurnsPlayed(), 100);
  EXPECT_EQ(parse_api_status(adventure.waitStatus()).apiTurnsPlayed(), 101);

  ApiInfo info = get_api_info(ref);
  EXPECT_EQ(info.apiName(), "Testchar");
  EXPECT_EQ(info.apiPlayerId(), 1234567);
  EXPECT_EQ(info.apiAscension(), 3);
  EXPECT_EQ(info.apiDaysThisRun(), 3);
  EXPECT_EQ(info.apiTurnsPlayed(), 101) << "the session's slot holds the latest reload";
  EXPECT_EQ(raw_get_page_text("/main.php", ref), "Main page of Testchar");
  EXPECT_EQ(whois_player_id("Testchar", ref), 1234567);

  for (const auto& request : game.server().requests()) {
    std::string path = parse_uri_ref(request.target).path;
    // The front page and the login page are requested before there is a session, so no cookie is
    // expected on them.
    if (path != "/" && path != "/login.php") {
      EXPECT_EQ(request.header("Cookie"), cookie) << path;
    }
    // The login speaks HTTP/1.0 on both kinds of connection; the parameter decides the version for
    // the remaining paths.
    EXPECT_EQ(request.version, GetParam() == ConnectionKind::Http10 || path == "/" || path == "/login.php"
                                   ? "HTTP/1.0"
                                   : "HTTP/1.1")
        << path;
  }
}

}  // namespace
}  // namespace lanternhop
