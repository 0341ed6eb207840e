/*
 * Runs login_to_game against fake servers and checks both the cookie string it returns and the
 * requests the server recorded. Tests of ordinary logins use FakeGame, while those that need a
 * special login page or a special answer to the post install a handler on a bare FakeGameServer.
 * Failure takes two forms: a wrong password gives an empty optional, and a page without one usable
 * challenge raises an error, whose text error_of returns for comparison.
 */
#include "game/challenge_login.h"

#include <gtest/gtest.h>

#include "foundation/lanternhop_exception.h"
#include "foundation/md5_hex.h"
#include "foundation/regex_groups.h"
#include "support/error_of.h"
#include "support/console_capture.h"
#include "support/fake_game.h"

namespace lanternhop {
namespace {

using testing::error_of;
using testing::ConsoleCapture;
using testing::FakeGame;
using testing::FakeGameServer;
using testing::RecordedRequest;

const std::string kNoChallenge = "Network error: No challenge found on login page. Down for maintenance?";

TEST(ChallengeLoginTest, LogsInWithTheDigestOfHashAndChallenge) {
  FakeGame game;
  // The login takes the MD5 hex of the password, not the password, and hashes it once more
  // together with the challenge.
  const std::string hash = md5_hex("hunter2");
  ConsoleCapture console;

  std::optional<std::string> cookie = login_to_game("lanternhop/test", parse_uri_ref(game.base_url()), "Testchar", hash);

  ASSERT_TRUE(cookie);
  auto pairs = regex_groups("^PHPSESSID=([0-9a-f]+); appserver=www5$", *cookie);
  ASSERT_EQ(pairs.size(), 1u) << *cookie;
  EXPECT_TRUE(game.has_session(pairs[0][0]));

  auto requests = game.server().requests();
  ASSERT_EQ(requests.size(), 3u) << "the front page, its redirect to the login page, the post; no more";
  std::string body = requests[2].body;
  // The challenge is read back out of the post: "challenge=" has 10 characters and the value 32.
  // Comparing the whole body then ties the response to that same challenge and fixes the order of
  // the fields.
  std::string issued = body.substr(body.find("challenge=") + 10, 32);
  EXPECT_EQ(body, "loginname=Testchar&challenge=" + issued + "&response=" + md5_hex(hash + ":" + issued) +
                      "&secure=1&loggingin=Yup.");
  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].header("Cookie"), std::nullopt);
  EXPECT_EQ(parse_uri_ref(requests[2].target).path, "/login.php");
  // The hash alone is enough to compute a response, so it must be kept out of the console just
  // like the password.
  for (const auto& line : console.lines()) EXPECT_EQ(line.find(hash), std::string::npos) << line;
}

TEST(ChallengeLoginTest, AWrongPasswordGivesNoCookie) {
  FakeGame game;
  EXPECT_EQ(login_to_game("ua", parse_uri_ref(game.base_url()), "Testchar", md5_hex("wrong")), std::nullopt);
}

TEST(ChallengeLoginTest, APageWithoutExactlyOneChallengePostsNothing) {
  // Zero and two lie on either side of the one accepted count, so neither a missing nor an
  // ambiguous challenge gets through.
  for (int count : {0, 2}) {
    FakeGame game;
    game.set_login_challenges(count);
    EXPECT_EQ(error_of([&] { login_to_game("ua", parse_uri_ref(game.base_url()), "Testchar", md5_hex("hunter2")); }),
              kNoChallenge)
        << count << " challenges";
    for (const auto& request : game.server().requests()) EXPECT_EQ(request.method, "GET") << count;
  }
}

TEST(ChallengeLoginTest, TheChallengeMustBeWrittenExactlyAsTheGameWritesIt) {
  struct Case {
    const char* input;
    bool found;
    const char* why;
  };
  const Case cases[] = {
      {R"(<input type=hidden name=challenge value="0a1b">)", true, "the game's own form"},
      {R"(<input type=hidden name=challenge value="">)", true, "an empty challenge"},
      {R"(<input type=hidden name=challenge value="0A1B">)", false, "upper-case digits"},
      {R"(<input name=challenge type=hidden value="0a1b">)", false, "attributes in another order"},
      {R"(<input type="hidden" name="challenge" value="0a1b">)", false, "other quoting"},
  };
  for (const Case& c : cases) {
    FakeGameServer server;
    std::string input = c.input;
    // A GET receives the form at once, with no redirect before it, and a POST receives a cookie,
    // so a row whose challenge is found ends without an error.
    server.set_handler([input](const RecordedRequest& request) {
      if (request.method == "POST") return testing::http_answer(request, 200, "ok", {{"Set-Cookie", "a=1"}});
      return testing::http_answer(request, 200, "<form>" + input + "</form>");
    });
    std::string error = error_of([&] { login_to_game("ua", parse_uri_ref(server.url("/")), "me", "hash"); });
    EXPECT_EQ(error, c.found ? "(no error)" : kNoChallenge) << c.why;
    // Picks out the row with value="", where the digest is taken over "hash", a colon and nothing
    // more.
    if (c.found && std::string(c.input).find("\"\"") != std::string::npos) {
      EXPECT_NE(server.requests().back().body.find("&response=" + md5_hex("hash:") + "&"), std::string::npos)
          << "an empty challenge leaves the hash and a colon";
    }
  }
}

TEST(ChallengeLoginTest, ARedirectAnswerToThePostIsNotFollowedAndItsCookiesCount) {
  FakeGameServer server;
  server.set_handler([](const RecordedRequest& request) {
    if (request.method == "POST")
      return testing::http_answer(request, 302, "",
                                  {{"Set-Cookie", "PHPSESSID=xyz; path=/"}, {"Set-Cookie", "other=2; httponly"},
                                   {"Location", "/main.php"}});
    return testing::http_answer(request, 200, R"(<input type=hidden name=challenge value="ab">)");
  });
  // Each Set-Cookie is cut at its first semicolon and the pairs are joined in header order, so
  // path and httponly disappear.
  EXPECT_EQ(login_to_game("ua", parse_uri_ref(server.url("/")), "me", "hash"), "PHPSESSID=xyz; other=2");
  // The page and the post make two; a third request would mean /main.php had been fetched.
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace lanternhop
