/*
 * Pins down which targets the session cookie may be sent to, and how cookies are taken from
 * response headers and masked. The scope test runs pairs of game and target URLs through
 * cookie_may_go_to; the other tests feed literal header values to text functions, so no server is
 * needed.
 */
#include "game/session_cookie.h"

#include <gtest/gtest.h>

namespace lanternhop {
namespace {

TEST(CookieScopeTest, TheCookieStaysWithinTheGamesDomain) {
  struct Case {
    const char* game;
    const char* target;
    bool sent;
    const char* why;
  };
  const Case cases[] = {
      {"http://www.kingdomofloathing.com/", "http://www.kingdomofloathing.com/main.php", true, "same host"},
      {"http://www.kingdomofloathing.com/", "http://www2.kingdomofloathing.com/x", true, "sibling host of the domain"},
      {"http://www.kingdomofloathing.com/", "https://kingdomofloathing.com/x", true, "the domain itself, over TLS"},
      {"http://www.kingdomofloathing.com/", "http://WWW.KingdomOfLoathing.COM:8080/", true, "case and port do not matter"},
      {"http://www.kingdomofloathing.com/", "http://evil.example.com/", false, "foreign host"},
      {"http://www.kingdomofloathing.com/", "http://kingdomofloathing.com.evil.net/", false, "domain as a prefix only"},
      {"http://www.kingdomofloathing.com/", "http://notkingdomofloathing.com/", false, "domain as a bare suffix"},
      {"http://www.kingdomofloathing.com/", "http://com/", false, "the top-level domain"},
      {"http://kingdomofloathing.com/", "http://www.kingdomofloathing.com/", true, "a two-label game host is its domain"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:9090/", true, "same address, other port"},
      {"http://127.0.0.1:8080/", "http://localhost:8080/", false, "an address shares with itself only"},
      {"http://10.0.0.1/", "http://0.0.1/", false, "no domain of an address"},
      {"http://www.kingdomofloathing.com/", "/relative.php", false, "no host to judge"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cookie_may_go_to(parse_uri_ref(c.game), parse_uri_ref(c.target)), c.sent)
        << c.why << ": " << c.game << " -> " << c.target;
}

TEST(SetCookieTest, PairsAreCutAtTheirFirstSemicolonAndJoined) {
  EXPECT_EQ(set_cookie_pair("PHPSESSID=abc; path=/; httponly"), "PHPSESSID=abc");
  EXPECT_EQ(set_cookie_pair("bare=value"), "bare=value");

  HeaderPairs headers = {{"Set-Cookie", "PHPSESSID=abc; path=/"},
                         {"Location", "/main.php"},
                         {"set-cookie", "ignored=1"},  // names compare exactly
                         {"Set-Cookie", "appserver=www5"}};
  // Pairs are joined in header order with "; ", the form a Cookie request header takes. Without a
  // Set-Cookie entry the result is nullopt, not an empty string.
  EXPECT_EQ(cookie_from_set_cookies(headers), "PHPSESSID=abc; appserver=www5");
  EXPECT_EQ(cookie_from_set_cookies({{"Location", "/"}}), std::nullopt);
}

TEST(CookieMaskTest, ValuesAreHiddenNamesAndAttributesStay) {
  EXPECT_EQ(mask_cookie_values("PHPSESSID=abc123; appserver=www5"), "PHPSESSID=********; appserver=********");
  // An empty value gets no stars and a piece without an equals sign is left alone. Elsewhere the
  // mask is eight stars for abc123 and www5 alike, so it does not show the length.
  EXPECT_EQ(mask_cookie_values("empty=; flag"), "empty=; flag");
  EXPECT_EQ(mask_set_cookie_value("PHPSESSID=abc123; path=/; httponly"), "PHPSESSID=********; path=/; httponly");

  // The a=1 in the Location query must survive, since masking goes by header name.
  HeaderPairs masked = mask_cookie_headers({{"Set-Cookie", "a=secret; path=/"}, {"Location", "/x?a=1"}});
  EXPECT_EQ(masked, (HeaderPairs{{"Set-Cookie", "a=********; path=/"}, {"Location", "/x?a=1"}}));
}

}  // namespace
}  // namespace lanternhop
