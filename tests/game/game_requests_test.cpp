/*
 * Drives internalDorRequest and the plain URL helpers against fake servers with scripted answers,
 * mostly to pin down how redirects are followed. A typical test queues replies in the order the
 * requests will arrive, makes one call, and then examines the returned FetchedPage beside the
 * requests the server recorded. The fixture's server is also the base URI in the settings, which
 * is how bare paths such as /start.php reach it. Tests that loop over cases create a server per
 * case, because queued replies and request counts belong to one server.
 */
#include "game/game_requests.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/lanternhop_exception.h"
#include "foundation/program_version.h"
#include "support/console_capture.h"
#include "support/fake_game_server.h"

namespace lanternhop {
namespace {

using testing::ConsoleCapture;
using testing::FakeGameServer;
using testing::FakeReply;

// Builds a complete answer whose Content-Length is computed from the body, so headers must not
// bring one of their own. They are written in the order given and ahead of Content-Length, which
// the checks on pageHeaders[0] and [1] rely on.
FakeReply answer(int status, const HeaderPairs& headers = {}, const std::string& body = "") {
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\n";
  for (const auto& [name, value] : headers) raw += name + ": " + value + "\r\n";
  return FakeReply::bytes(raw + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::vector<std::string> lines_starting(const ConsoleCapture& console, const std::string& prefix) {
  std::vector<std::string> found;
  // rfind with position 0 can match at the start of the line and nowhere else, so a prefix in the
  // middle of a line does not count.
  for (const auto& line : console.lines())
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  return found;
}

class GameRequestsTest : public ::testing::Test {
 protected:
  // Pairs the cookie with the fixture server's root as base URI; get() takes the default cookie,
  // so its first request goes out with PHPSESSID=s3cr3t.
  GameRequestSettings settings(std::optional<std::string> cookie = "PHPSESSID=s3cr3t") {
    return GameRequestSettings{std::move(cookie), "lanternhop/test", parse_uri_ref(server.url("/"))};
  }
  FetchedPage get(const std::string& uri, bool noFollow = false) {
    return internalDorRequest(parse_uri_ref(uri), std::nullopt, settings(), noFollow);
  }
  std::string path_of(std::size_t request) { return parse_uri_ref(server.requests().at(request).target).path; }

  // GoogleTest builds a new fixture for each test, so a test starts with an empty reply queue and
  // no recorded requests.
  FakeGameServer server;
};

TEST_F(GameRequestsTest, NoFollowReturnsTheRedirectItselfSilently) {
  server.push_reply(answer(302, {{"Location", "/elsewhere.php"}}, "moved"));
  ConsoleCapture console;
  FetchedPage page = get("/login.php", true);
  EXPECT_EQ(page.pageStatus, 302);
  EXPECT_EQ(page.pageBody, "moved");
  EXPECT_EQ(uri_to_string(page.pageUri), server.url("/login.php"));
  EXPECT_NE(std::find(page.pageHeaders.begin(), page.pageHeaders.end(), std::pair<std::string, std::string>(
                                                                            "Location", "/elsewhere.php")),
            page.pageHeaders.end());
  // Following a redirect writes a WARNING line; returning it to the caller must not.
  EXPECT_TRUE(console.lines().empty());
  EXPECT_EQ(server.requests().size(), 1u);
}

// The first hop replaces the cookie and the second sets none, so the third request shows that the
// replacement lasts for the rest of the chain. The POST becomes a GET at the first redirect and
// stays one.
TEST_F(GameRequestsTest, AChainCarriesTheNewCookieAndTurnsThePostIntoAGet) {
  server.push_reply(answer(302, {{"Set-Cookie", "PHPSESSID=fresh; path=/"}, {"Location", "/second.php"}}));
  server.push_reply(answer(302, {{"Location", "/third.php"}}));
  server.push_reply(answer(200, {{"X-Final", "yes"}}, "done"));
  ConsoleCapture console;

  FetchedPage page = internalDorRequest(parse_uri_ref("/first.php"), FormParams{{"action", "go"}}, settings(), false);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Cookie"), "PHPSESSID=s3cr3t");
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(requests[i].method, "GET") << i;
    EXPECT_EQ(requests[i].body, "") << "the form is not sent again";
    EXPECT_EQ(requests[i].header("Cookie"), "PHPSESSID=fresh") << "the pair alone, without its attributes";
  }
  EXPECT_EQ(page.pageBody, "done");
  EXPECT_EQ(uri_to_string(page.pageUri), server.url("/third.php"));
  ASSERT_GE(page.pageHeaders.size(), 2u);
  // A Set-Cookie met on the way is placed ahead of the final answer's headers, so a caller who
  // sees just the last page still learns of the new cookie.
  EXPECT_EQ(page.pageHeaders[0], (std::pair<std::string, std::string>("Set-Cookie", "PHPSESSID=fresh; path=/")));
  EXPECT_EQ(page.pageHeaders[1].first, "X-Final") << "then the final answer's own headers";

  EXPECT_EQ(lines_starting(console, "DEBUG: set-cookie_single: "),
            std::vector<std::string>{"DEBUG: set-cookie_single: PHPSESSID=********"});
  EXPECT_EQ(lines_starting(console, "WARNING: ").size(), 2u) << "one per redirect followed";
  // Neither the new session value nor the old one may be printed; the log shows asterisks in their
  // place.
  for (const auto& line : console.lines()) EXPECT_EQ(line.find("fresh"), std::string::npos) << line;
  for (const auto& line : console.lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
  EXPECT_TRUE(console.contains("DEBUG:     constructed cookie: Just \"PHPSESSID=********\""));
}

TEST_F(GameRequestsTest, OnlyTheFirstSetCookieBecomesTheCookieButAllArePassedOn) {
  server.push_reply(answer(301, {{"Set-Cookie", "a=1; path=/"}, {"Set-Cookie", "b=2"}, {"Location", "/next.php"}}));
  server.push_reply(answer(200));
  FetchedPage page = get("/start.php");
  // b=2 is not sent on to /next.php, though the caller still finds it in pageHeaders below.
  EXPECT_EQ(server.requests().at(1).header("Cookie"), "a=1");
  ASSERT_GE(page.pageHeaders.size(), 2u);
  EXPECT_EQ(page.pageHeaders[0].second, "a=1; path=/");
  EXPECT_EQ(page.pageHeaders[1].second, "b=2");
}

TEST_F(GameRequestsTest, ARelativeLocationResolvesAgainstTheBaseNotTheRedirectingPage) {
  server.push_reply(answer(302, {{"Location", "next.php?x=1"}}));
  server.push_reply(answer(200));
  FetchedPage page = get("/deep/dir/page.php");
  // Resolved against the redirecting page, this would be /deep/dir/next.php; the base is the
  // server's root, which gives /next.php with its query kept.
  EXPECT_EQ(server.requests().at(1).target, server.url("/next.php?x=1"));
  EXPECT_EQ(uri_to_string(page.pageUri), server.url("/next.php?x=1"));
}

TEST_F(GameRequestsTest, ALocationWithASpaceIsRepairedAndFollowed) {
  server.push_reply(answer(302, {{"Location", "/choice.php?name=Big Rock"}}));
  server.push_reply(answer(200));
  ConsoleCapture console;
  get("/start.php");
  // A raw space would end the target early in the request line, so it goes out as a plus sign.
  EXPECT_EQ(server.requests().at(1).target, server.url("/choice.php?name=Big+Rock"));
  EXPECT_EQ(lines_starting(console, "INFO: ").size(), 2u);
}

TEST_F(GameRequestsTest, OnlyStatusesFrom300To399AreFollowed) {
  struct Case {
    int status;
    bool followed;
  };
  for (Case c : {Case{300, true}, Case{399, true}, Case{200, false}, Case{299, false}, Case{400, false}}) {
    // A status that is not followed leaves the "target" reply in the queue, where it would answer
    // the next case if the server were shared.
    FakeGameServer fresh;
    fresh.push_reply(answer(c.status, {{"Location", "/target.php"}}));
    fresh.push_reply(answer(200, {}, "target"));
    GameRequestSettings s{std::nullopt, "ua", parse_uri_ref(fresh.url("/"))};
    FetchedPage page = internalDorRequest(parse_uri_ref("/start.php"), std::nullopt, s, false);
    EXPECT_EQ(page.pageStatus, c.followed ? 200 : c.status) << c.status;
    // The count is what decides for status 200, since the page status reads 200 whether or not the
    // Location was followed.
    EXPECT_EQ(fresh.requests().size(), c.followed ? 2u : 1u) << c.status;
  }
}

TEST_F(GameRequestsTest, AnEndlessChainEndsWithAClearError) {
  // A handler answers without limit, so the chain can end only through the client's own count.
  server.set_handler([](const testing::RecordedRequest&) { return answer(302, {{"Location", "/loop.php"}}); });
  try {
    get("/loop.php");
    FAIL() << "an endless chain returned";
  } catch (const LanternhopException& e) {
    EXPECT_EQ(e.which(), LanternhopException::Case::NetworkError);
    EXPECT_EQ(e.message(), "Too many redirects (more than 20) while loading /loop.php");
  }
  // Twenty redirects are followed, which makes 21 requests; the error comes when the 21st answer
  // is yet another redirect.
  EXPECT_EQ(server.requests().size(), 1u + kMaxRedirects) << "the first request and twenty redirects";
}

TEST_F(GameRequestsTest, ARedirectToAForeignHostGoesWithoutTheCookie) {
  FakeGameServer foreign;
  // The foreign host sends the chain back to the game with a cookie of its own.
  foreign.push_reply(answer(302, {{"Set-Cookie", "tracker=1"}, {"Location", server.url("/back.php")}}));
  // localhost reaches the same machine under a host name other than the game's, so the redirect
  // counts as foreign without leaving the machine.
  std::string foreign_url = "http://localhost:" + std::to_string(foreign.port()) + "/offsite.php";
  server.push_reply(answer(302, {{"Location", foreign_url}}));
  server.push_reply(answer(200, {}, "home again"));

  FetchedPage page = get("/start.php");

  EXPECT_EQ(page.pageBody, "home again");
  ASSERT_EQ(foreign.requests().size(), 1u);
  EXPECT_EQ(foreign.requests()[0].header("Cookie"), std::nullopt);
  EXPECT_EQ(server.requests().at(1).header("Cookie"), "PHPSESSID=s3cr3t")
      << "back home the game's own cookie goes again, not the foreign one";
}

TEST_F(GameRequestsTest, ALocationWithUserInformationIsRequestedFromItsHostAlone) {
  server.push_reply(answer(302, {{"Location", "http://www.example.test@" + server.host_port() + "/next.php"}}));
  server.push_reply(answer(200, {}, "arrived"));
  FetchedPage page = get("/start.php");
  EXPECT_EQ(page.pageBody, "arrived");
  ASSERT_EQ(server.requests().size(), 2u);
  const testing::RecordedRequest followed = server.requests()[1];
  EXPECT_EQ(followed.header("Host"), server.host_port());
  EXPECT_EQ(followed.target, server.url("/next.php"));
  // Searching the raw bytes covers the request line and the headers together.
  EXPECT_EQ(followed.raw.find("www.example.test"), std::string::npos) << followed.raw;
}

TEST_F(GameRequestsTest, ALocationWithAPortOutOfRangeIsAnErrorBeforeAnythingIsSent) {
  // The highest port is 65535, so 65536 is the first one out of range. Cut to sixteen bits, the
  // two values would become 0 and 34463, and the request could go to a port nobody named.
  for (std::string port : {"65536", "99999"}) {
    FakeGameServer fresh;
    std::string location = "http://127.0.0.1:" + port + "/x.php";
    fresh.push_reply(answer(302, {{"Location", location}}));
    GameRequestSettings s{std::nullopt, "ua", parse_uri_ref(fresh.url("/"))};
    try {
      internalDorRequest(parse_uri_ref("/start.php"), std::nullopt, s, false);
      ADD_FAILURE() << port << " was followed";
    } catch (const LanternhopException& e) {
      EXPECT_EQ(e.text(), "Network error: Error parsing redirect: port out of range in location \"" + location + "\"");
    }
    // That one request is the one answered with the redirect; nothing follows it.
    EXPECT_EQ(fresh.requests().size(), 1u) << port;
  }
}

TEST_F(GameRequestsTest, ARedirectWithoutLocationIsAnInternalError) {
  server.push_reply(answer(302));
  ConsoleCapture console;
  try {
    get("/start.php");
    FAIL();
  } catch (const LanternhopException& e) {
    EXPECT_EQ(e.text(), "Internal error: Error parsing redirect: No location header");
  }
  // The warning is written before the missing Location is noticed, so the log still shows that a
  // redirect was under way.
  EXPECT_TRUE(console.contains("WARNING: Redirecting from internalDorRequest"));
}

TEST_F(GameRequestsTest, PlainUrlsGoWithTheProgramsAgentAndNoCookieWhateverTheStatus) {
  // A 404 and a 302 show that these helpers hand back the body without looking at the status.
  server.push_reply(answer(404, {}, "not here"));
  server.push_reply(answer(302, {{"Location", "/x"}}, "redirect body"));
  EXPECT_EQ(http_get_url(server.url("/data/items.txt")), "not here");
  EXPECT_EQ(http_post_url(server.url("/upload.php"), {{"name", "a b"}, {"x", "&"}}), "redirect body");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u) << "redirects are not followed";
  EXPECT_EQ(requests[0].header("User-Agent"), program_version_text());
  EXPECT_EQ(requests[0].header("Cookie"), std::nullopt);
  EXPECT_EQ(requests[1].method, "POST");
  // The space becomes a plus and the & inside the value becomes %26, so it cannot be read as a
  // separator between fields.
  EXPECT_EQ(requests[1].body, "name=a+b&x=%26");
  EXPECT_THROW(http_get_url("http://bad host/"), UriParseError);
  // An unusable port must raise an error and not fall back to the default port.
  EXPECT_THROW(http_get_url("http://127.0.0.1:99999/"), UriParseError) << "not port 80";
}

}  // namespace
}  // namespace lanternhop
