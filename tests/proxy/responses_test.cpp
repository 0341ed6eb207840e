/*
 * Checks the reply builders by their exact bytes: wire joins the head text and the body, and the
 * tests compare the result with literal strings. That fixes the order of the headers as well as
 * their values, and the space that stays after the status code when the reason is empty.
 */
#include "proxy/responses.h"

#include <gtest/gtest.h>

#include "game/browser_http.h"

namespace lanternhop {
namespace {

// The reply as respondHTTP puts it on the wire.
std::string wire(const HttpResponse& response) { return response_head_text(response) + response.body; }

TEST(ResponsesTest, BuildersGiveStatusHeadersInOrderAndBody) {
  const HttpHeaders extra = {{"Location", "/main.php"}};
  struct Case {
    HttpResponse response;
    std::string bytes;
    const char* why;
  } cases[] = {
      {make_response("404", {{"X-A", "1"}}, "gone"), "HTTP/1.1 404 \r\nX-A: 1\r\n\r\ngone",
       "exactly the given status and headers, empty reason"},
      {html_response("<p>", extra),
       "HTTP/1.1 200 \r\nLocation: /main.php\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: "
       "no-cache\r\n\r\n<p>",
       "extra headers come before the two fixed ones"},
      {redirect_response("", extra),
       "HTTP/1.1 302 \r\nLocation: /main.php\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: "
       "no-cache\r\n\r\n",
       "a redirect carries the HTML headers after the target"},
      {custom_response("x", {}), "HTTP/1.1 200 \r\n\r\nx", "custom: no header added"},
      {text_reply("Lanternhop is alive."),
       "HTTP/1.1 200 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\nLanternhop is "
       "alive.",
       "plain-text reply of the server's own paths"},
  };
  for (const Case& c : cases) EXPECT_EQ(wire(c.response), c.bytes) << c.why;
}

// The link is appended to the caller's text inside the body, so the head is that of an ordinary
// 200 reply.
TEST(ResponsesTest, HelpPagesEndWithTheTroubleshootingLinkByteForByte) {
  HttpResponse page = html_response_with_help("Something broke.");
  EXPECT_EQ(page.body,
            "Something broke.<br><br>{&nbsp;<a href=\"/lanternhop-troubleshooting\">Click here for lanternhop "
            "troubleshooting.</a>&nbsp;}");
  // The status line with its line break takes 15 characters; the 16th is the first letter of the
  // first header.
  EXPECT_EQ(wire(page).substr(0, 16), "HTTP/1.1 200 \r\nC");
}

TEST(ResponsesTest, BytesAboveAsciiPassUnchanged) {
  // A lone 0xE9 byte is not valid UTF-8, yet the body must keep it as it is.
  EXPECT_EQ(html_reply("caf\xe9").body, "caf\xe9");
}

}  // namespace
}  // namespace lanternhop
