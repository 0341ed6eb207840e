/*
 * Covers what the proxy derives for its connection to the game server: the user agent text, the
 * key that identifies a connection, and the base address. The address settings come from
 * environment variables, which each test sets or unsets for its own scope so that the surrounding
 * environment has no influence.
 */
#include "proxy/game_server_settings.h"

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

using testing::ScopedEnv;

TEST(GameServerSettingsTest, UserAgentSeenByTheGame) {
  const std::string safari =
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 "
      "Safari/605.1.15";
  const std::string chrome =
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";
  // The workaround token is added only when the text contains "Safari" and not "Chrome". A null
  // browser and an empty one differ: the empty one still gets the separating blank.
  struct Case {
    std::optional<std::string> browser;
    std::string expected;
    const char* why;
  } cases[] = {
      {std::nullopt, "lanternhop/3.49-dev (linux)", "no browser text: nothing follows"},
      {"Firefox/121.0", "lanternhop/3.49-dev (linux) Firefox/121.0", "the browser's text after one blank"},
      {"", "lanternhop/3.49-dev (linux) ", "an empty header still adds its blank"},
      {safari, "lanternhop/3.49-dev (linux) " + safari + " NginxSafariBugWorkaround/1.0 (Faking Chrome/version)",
       "Safari without Chrome gets the workaround token"},
      {chrome, "lanternhop/3.49-dev (linux) " + chrome, "Chrome also names Safari: no token"},
      {"safari/1", "lanternhop/3.49-dev (linux) safari/1", "the test is case-sensitive"},
  };
  for (const Case& c : cases) EXPECT_EQ(make_user_agent(c.browser), c.expected) << c.why;
}

TEST(GameServerSettingsTest, ConnectionKeyFollowsTheProxySetting) {
  struct Case {
    const char* proxy;
    std::string key;
    const char* why;
  } cases[] = {
      {nullptr, "http://127.0.0.1:8/", "no proxy: the base URL is the key"},
      {"127.0.0.1:3128", "proxy://127.0.0.1:3128/", "the proxy's host and port"},
      {"", "proxy:///", "an empty value still counts as set"},
  };
  for (const Case& c : cases) {
    ScopedEnv proxy("LANTERNHOP_USE_PROXY_SERVER", c.proxy);
    ServerTarget target = server_connection_target("http://127.0.0.1:8/");
    EXPECT_EQ(target.connectionKey, c.key) << c.why;
    EXPECT_EQ(uri_to_string(target.baseUri), "http://127.0.0.1:8/") << c.why;
  }
}

TEST(GameServerSettingsTest, SettingsAreReadOnEveryCall) {
  // Kept unset for the whole test, because a proxy would replace the server address in the key
  // being compared.
  ScopedEnv proxy("LANTERNHOP_USE_PROXY_SERVER", nullptr);
  {
    // With both variables unset the default address remains. The second call follows in the same
    // process after a change, so a value cached by the first would fail the test.
    ScopedEnv server("LANTERNHOP_SERVER", nullptr);
    ScopedEnv builtin("LANTERNHOP_BUILTIN_SERVER_URL", nullptr);
    EXPECT_EQ(server_settings().connectionKey, "http://www.kingdomofloathing.com/");
  }
  ScopedEnv server("LANTERNHOP_SERVER", "http://127.0.0.1:9/");
  EXPECT_EQ(server_settings().connectionKey, "http://127.0.0.1:9/");
}

TEST(GameServerSettingsTest, ABaseUrlThatIsNoAbsoluteUriIsReported) {
  // Without a scheme the text is still a valid relative reference, so the explicit check for an
  // absolute URI has to reject it.
  EXPECT_EQ(testing::error_of([] { server_connection_target("www.example.com/"); }),
            "Internal error: Game server base URL is not an absolute URI: \"www.example.com/\"");
}

}  // namespace
}  // namespace lanternhop
