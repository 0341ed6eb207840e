/*
 * Pins down, byte for byte, how an outgoing HTTP request is put together and printed.
 * build_request turns a URI, an optional cookie and optional form parameters into a request,
 * normalize_request then adjusts its headers and target, and request_head_text prints the head.
 * form_encode is also checked on its own, one character class at a time. The expected strings fix
 * the header order as well as the content, so a change that merely reorders headers fails here
 * too.
 */
#include <gtest/gtest.h>

#include "foundation/uri.h"
#include "game/request_building.h"

namespace lanternhop {
namespace {

// The head text already ends with its blank line, so the body is joined on with nothing between
// them.
std::string wire_text(const HttpRequest& request) { return request_head_text(request) + request.body; }

// Dereferences the parse result unchecked, so pass only text that parses as an absolute URI.
Uri game_uri(const std::string& text) { return *parse_absolute_uri(text); }

// Without parameters the request is a GET with neither Content-Type nor Content-Length, and
// without a cookie the Cookie line is left out altogether.
TEST(BuildRequestTest, GetInBothHttpForms) {
  Uri uri = game_uri("http://www.kingdomofloathing.com/main.php?x=1");
  auto [returned, request] = build_request(false, "lanternhop/1.0", std::nullopt, uri, std::nullopt, true);
  EXPECT_EQ(returned, uri);
  EXPECT_EQ(wire_text(request),
            "GET http://www.kingdomofloathing.com/main.php?x=1 HTTP/1.1\r\n"
            "User-Agent: lanternhop/1.0\r\n"
            "Host: www.kingdomofloathing.com\r\n"
            "\r\n");

  auto http10 = build_request(true, "lanternhop/1.0", "PHPSESSID=abc", uri, std::nullopt, true).second;
  EXPECT_EQ(wire_text(http10),
            "GET http://www.kingdomofloathing.com/main.php?x=1 HTTP/1.0\r\n"
            "Cookie: PHPSESSID=abc\r\n"
            "User-Agent: lanternhop/1.0\r\n"
            "Host: www.kingdomofloathing.com\r\n"
            "\r\n");
}

TEST(BuildRequestTest, PostInBothHttpFormsWithAccentedValue) {
  Uri uri = game_uri("http://127.0.0.1:8080/inv_use.php");
  // The accented letter is written as its two UTF-8 bytes, and the space after \xA9 also ends the
  // hex escape.
  FormParams params = {{"which", "3"}, {"name", "caf\xC3\xA9 au lait"}};
  // Content-Length counts the encoded body: 7 for "which=3", 1 for "&" and 22 for
  // "name=caf%C3%A9+au+lait" make 30.
  auto request = build_request(false, "UA", "a=1", uri, params, true).second;
  EXPECT_EQ(wire_text(request),
            "POST http://127.0.0.1:8080/inv_use.php HTTP/1.1\r\n"
            "Cookie: a=1\r\n"
            "User-Agent: UA\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: 30\r\n"
            "Host: 127.0.0.1:8080\r\n"
            "\r\n"
            "which=3&name=caf%C3%A9+au+lait");

  auto http10 = build_request(true, "UA", std::nullopt, uri, params, true).second;
  EXPECT_EQ(request_head_text(http10),
            "POST http://127.0.0.1:8080/inv_use.php HTTP/1.0\r\n"
            "User-Agent: UA\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: 30\r\n"
            "Host: 127.0.0.1:8080\r\n"
            "\r\n");
}

TEST(BuildRequestTest, EmptyParamsStillPost) {
  // An empty but present FormParams selects POST; std::nullopt in its place would give a GET.
  auto request = build_request(false, "UA", std::nullopt, game_uri("http://h/x"), FormParams{}, true).second;
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.body, "");
  EXPECT_EQ(wire_text(request),
            "POST http://h/x HTTP/1.1\r\nUser-Agent: UA\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: 0\r\nHost: h\r\n\r\n");
}

TEST(BuildRequestTest, AbsoluteUriWithoutPathGetsSlash) {
  auto request = build_request(false, "UA", std::nullopt, game_uri("http://h:81"), std::nullopt, true).second;
  EXPECT_EQ(request_head_text(request), "GET http://h:81/ HTTP/1.1\r\nUser-Agent: UA\r\nHost: h:81\r\n\r\n");
}

// Everything before the @ is user information, so the host is other.test although the URI starts
// with what looks like another host name. Both the request line and Host must leave it out.
TEST(BuildRequestTest, UserInformationNeverGoesOnTheWire) {
  Uri uri = game_uri("http://www.example.test@other.test:81/p");
  auto [returned, request] = build_request(true, "UA", std::nullopt, uri, std::nullopt, true);
  EXPECT_EQ(returned, uri) << "callers key the reply by the URI they asked for";
  EXPECT_EQ(request_head_text(request),
            "GET http://other.test:81/p HTTP/1.0\r\nUser-Agent: UA\r\nHost: other.test:81\r\n\r\n");
}

TEST(FormEncodeTest, Characters) {
  struct Case {
    FormParams params;
    std::string expected;
    const char* why;
  } cases[] = {
      {{{"a", "1 2"}, {"b", "x&y=z"}}, "a=1+2&b=x%26y%3Dz", "space is +, & and = escaped"},
      {{{"v", "\xC3\xA9"}}, "v=%C3%A9", "UTF-8 goes out as its own bytes"},
      {{{"v", "\xE9"}}, "v=%E9", "so does a byte that is no UTF-8: what the player typed, unchanged"},
      {{{"v", "100%"}}, "v=100%25", "percent is escaped"},
      {{{"v", "a/b?c:d@e!$'()*,;[]#~-_."}}, "v=a/b?c:d@e!$'()*,;[]#~-_.", "reserved and unreserved stay"},
      {{{"v", "a+b\"<>\n"}}, "v=a%2Bb%22%3C%3E%0A", "plus and other ASCII escaped, upper-case hex"},
      {{{"", ""}}, "=", "empty name and value"},
      {{}, "", "no pairs"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_encode(c.params), c.expected) << c.why;
  // The size is that of the escaped text: 5 for "a=1+2", 1 for "&" and 11 for "b=x%26y%3Dz".
  EXPECT_EQ(form_encode({{"a", "1 2"}, {"b", "x&y=z"}}).size(), 17u);
}

TEST(NormalizeRequestTest, ConnectionCloseFirstAndHostKept) {
  auto request = build_request(true, "UA", std::nullopt, game_uri("http://h/p"), std::nullopt, true).second;
  HttpRequest normalized = normalize_request(request, true, true);
  EXPECT_EQ(request_head_text(normalized), "GET http://h/p HTTP/1.0\r\nConnection: close\r\nUser-Agent: UA\r\nHost: h\r\n\r\n");
  // Normalising twice changes nothing.
  EXPECT_EQ(request_head_text(normalize_request(normalized, true, true)), request_head_text(normalized));
}

TEST(NormalizeRequestTest, NotForProxyCutsUriAndPutsHostFirst) {
  // Built by hand to start with a stale Host in first place: the result takes Host from the URI
  // instead, with the port but without "u@", and holds it just once.
  HttpRequest request{"GET", game_uri("http://u@h:8/p?q#f"), {{"Host", "old"}, {"User-Agent", "UA"}}, ""};
  EXPECT_EQ(request_head_text(normalize_request(request, false, false)),
            "GET /p?q#f HTTP/1.1\r\nHost: h:8\r\nUser-Agent: UA\r\n\r\n");
}

}  // namespace
}  // namespace lanternhop
