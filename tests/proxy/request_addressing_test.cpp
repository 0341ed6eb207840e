// Which requests are addressed to this program: the Host and Origin a page of
// another site makes the player's browser send are refused, this program's own and
// their absence are not.
#include "proxy/request_addressing.h"

#include <gtest/gtest.h>

namespace lanternhop {
namespace {

TEST(RequestAddressingTest, OnlyTheLoopbackWithOrWithoutTheListeningPortIsThisProgram) {
  struct Case {
    // Repeated names must survive in order here: the row with Host localhost followed by Host
    // evil.example tests nothing if the second entry is dropped or merged.
    HttpHeaders headers;
    // Empty when the request is accepted, otherwise the exact text of the refused header, spelled
    // as it was sent. An empty Host therefore gives "Host: " with its trailing space, which is a
    // refusal and not the same as std::nullopt.
    std::optional<std::string> refusedBy;
    const char* why;
  } cases[] = {
      {{}, std::nullopt, "neither header: a program of this computer, an HTTP/1.0 client"},
      {{{"Host", "localhost:18481"}}, std::nullopt, "the address the program opens"},
      {{{"Host", "127.0.0.1"}}, std::nullopt, "without the port"},
      {{{"Host", "LocalHost:18481"}}, std::nullopt, "host names have no case"},
      {{{"Host", "[::1]:18481"}}, std::nullopt, "the IPv6 loopback"},
      {{{"Host", "evil.example"}}, "Host: evil.example", "a rebound name of another site"},
      {{{"Host", "evil.example:18481"}}, "Host: evil.example:18481", "even with the right port"},
      {{{"Host", "localhost:8080"}}, "Host: localhost:8080", "another port is another program"},
      {{{"Host", "localhost.evil.example"}}, "Host: localhost.evil.example", "a name that only begins alike"},
      {{{"Host", "127.0.0.2"}}, "Host: 127.0.0.2", "only the three names"},
      {{{"Host", ""}}, "Host: ", "an empty Host names nothing"},
      {{{"Host", "localhost"}, {"Host", "evil.example"}}, "Host: evil.example", "every Host header counts"},
      {{{"Host", "localhost:18481"}, {"Origin", "http://localhost:18481"}}, std::nullopt, "a page of this program"},
      {{{"Origin", "HTTP://127.0.0.1:18481"}}, std::nullopt, "schemes have no case either"},
      {{{"Host", "localhost:18481"}, {"Origin", "https://evil.example"}}, "Origin: https://evil.example",
       "a form of another site"},
      {{{"Origin", "null"}}, "Origin: null", "a sandboxed frame or a local file"},
      {{{"Origin", "https://localhost:18481"}}, "Origin: https://localhost:18481", "this program speaks plain HTTP"},
      {{{"origin", "http://evil.example"}}, "origin: http://evil.example", "header names have no case"},
  };
  for (const Case& c : cases) {
    // The port 18481 passed below is the one the accepted rows name, so changing it means changing
    // those rows too.
    HttpRequest request{"POST", parse_uri_ref("/login.php"), c.headers, ""};
    EXPECT_EQ(foreign_address(request, 18481), c.refusedBy) << c.why;
  }
}

// An image or a script of another site's page carries no Origin; the browser's
// Sec-Fetch headers tell that another site asked for it.
TEST(RequestAddressingTest, AnotherSitesFetchOfAResourceIsRefusedAndANavigationIsNot) {
  // A refusal here takes both headers together: a cross-site request with mode no-cors or cors is
  // refused, while either header alone passes.
  struct Case {
    HttpHeaders headers;
    // The site comes before the mode in this text whatever order they arrived in: the second row
    // sends sec-fetch-mode first and still expects SEC-FETCH-SITE in front, both with their
    // original case.
    std::optional<std::string> refusedBy;
    const char* why;
  } cases[] = {
      {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}},
       "Sec-Fetch-Site: cross-site, Sec-Fetch-Mode: no-cors", "an image tag of another site"},
      {{{"sec-fetch-mode", "cors"}, {"SEC-FETCH-SITE", "Cross-Site"}},
       "SEC-FETCH-SITE: Cross-Site, sec-fetch-mode: cors", "a script's fetch; names and values have no case"},
      {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}}, std::nullopt,
       "a link of another site the player followed"},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "no-cors"}}, std::nullopt, "an image of this program"},
      {{{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}}, std::nullopt, "a typed address"},
      {{{"Sec-Fetch-Site", "cross-site"}}, std::nullopt, "without the mode, as no browser sends it"},
      {{{"Sec-Fetch-Mode", "no-cors"}}, std::nullopt, "without the site"},
      {{}, std::nullopt, "an older browser, a program of this computer"},
  };
  for (const Case& c : cases) {
    // No row has a Host or an Origin, whose absence is accepted, so the Sec-Fetch pair alone
    // decides the result.
    HttpRequest request{"GET", parse_uri_ref("/inv_use.php?which=3"), c.headers, ""};
    // A failed expectation does not end the loop, so one run reports each failing row, told apart
    // by its reason.
    EXPECT_EQ(foreign_address(request, 18481), c.refusedBy) << c.why;
  }
}

}  // namespace
}  // namespace lanternhop
