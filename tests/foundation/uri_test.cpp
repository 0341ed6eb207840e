/*
 * Checks URI handling as a chain: text is parsed into a Uri, resolved against a base, then printed
 * again, split into host and port, or has its query decoded as form data. The tests are mostly
 * tables of literal inputs with expected outputs, and the reason given in a row is added to its
 * failure message. Parsing comes first because the later functions take a Uri or its authority,
 * not text. The tests share no state, so they can run in any order.
 */
#include "foundation/uri.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "foundation/uri_query.h"

namespace lanternhop {
namespace {

using std::string;

// Delimiters stay with their component: the scheme and the port keep their colon, the query its ?
// and the fragment its #. So "/p.php?" has the query "?" where "/main.php" alone would have "",
// and joining the parts can give back the exact text.
TEST(UriTest, ParsesReferencesIntoTheirWrittenComponents) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;  // nullptr: no authority
    const char* port;
    const char* path;
    const char* query;
    const char* fragment;
    const char* why;
  };
  Case cases[] = {
      {"http://www.example.com/a/b.php?x=1#f", "http:", "www.example.com", "", "/a/b.php", "?x=1", "#f", "absolute"},
      {"/main.php?a=1&b=2", "", nullptr, "", "/main.php", "?a=1&b=2", "", "path with query"},
      {"b.php", "", nullptr, "", "b.php", "", "", "bare file name"},
      {"/p.php?", "", nullptr, "", "/p.php", "?", "", "a bare ? is an empty query, not none"},
      {"?x", "", nullptr, "", "", "?x", "", "only a query"},
      {"//host:81/p", "", "host", ":81", "/p", "", "", "network-path reference"},
      {"HTTP://User@[::1]:8080/%7E?q#", "HTTP:", "[::1]", ":8080", "/%7E", "?q", "#",
       "case and escapes kept as written, IPv6 literal"},
      {"", "", nullptr, "", "", "", "", "the empty reference"},
  };
  for (const auto& c : cases) {
    Uri uri = parse_uri_ref(c.text);
    EXPECT_EQ(uri.scheme, c.scheme) << c.why;
    EXPECT_EQ(uri.authority.has_value(), c.host != nullptr) << c.why;
    // EXPECT does not stop the loop, so this guard keeps a row whose authority is wrongly missing
    // from dereferencing an empty optional.
    if (c.host && uri.authority) {
      EXPECT_EQ(uri.authority->host, c.host) << c.why;
      EXPECT_EQ(uri.authority->port, c.port) << c.why;
    }
    EXPECT_EQ(uri.path, c.path) << c.why;
    EXPECT_EQ(uri.query, c.query) << c.why;
    EXPECT_EQ(uri.fragment, c.fragment) << c.why;
    // User information has no column of its own, so "User@" is covered by this round trip alone.
    EXPECT_EQ(uri_to_string(uri), c.text) << "prints back as written: " << c.why;
  }
}

TEST(UriTest, RefusesTextsThatAreNoReference) {
  const char* texts[] = {
      "a b",                    // a blank
      "/p.php?x=a b",           // a blank in the query
      "http://a b/",            // a blank in the host
      "%zz",                    // a broken percent escape
      "/x\"y",                  // a character outside the grammar
      "a:b:c:d/e:f g",          // still a blank
      "/caf\xC3\xA9",           // raw non-ASCII bytes
      "http://host:8o/",        // a port with a letter
  };
  for (const char* text : texts) EXPECT_THROW(parse_uri_ref(text), UriParseError) << text;
  // The length is given because a plain C string would end at the zero byte and leave "/a", which
  // is a valid reference.
  EXPECT_THROW(parse_uri_ref(string("/a\0b", 4)), UriParseError) << "a zero byte";
  // Relative and malformed text both give an empty optional here, where parse_uri_ref accepts the
  // first and throws for the second.
  EXPECT_EQ(parse_absolute_uri("main.php"), std::nullopt) << "relative";
  EXPECT_EQ(parse_absolute_uri("a b"), std::nullopt) << "invalid";
  EXPECT_TRUE(parse_absolute_uri("https://www.example.com/").has_value());
}

// The examples of RFC 3986, section 5.4, against its base.
TEST(UriTest, ResolvesWithDotSegments) {
  // A relative path replaces what follows the last slash of the base path, so "g" turns /b/c/d;p
  // into /b/c/g. Each ".." then takes one more directory: "../g" gives /b/g, while "../../../g"
  // runs out of directories and stays at /g. "?y" and "#s" keep the whole path.
  const Uri base = parse_uri_ref("http://a/b/c/d;p?q");
  struct Case {
    const char* reference;
    const char* resolved;
  };
  Case cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(uri_to_string(resolve_uri(parse_uri_ref(c.reference), base)), c.resolved) << c.reference;
}

TEST(UriTest, ResolvesAgainstServerBases) {
  auto resolve = [](const char* reference, const char* base) {
    return uri_to_string(resolve_uri(parse_uri_ref(reference), parse_uri_ref(base)));
  };
  EXPECT_EQ(resolve("main.php?x=1", "http://www.example.com/"), "http://www.example.com/main.php?x=1");
  EXPECT_EQ(resolve("b", "http://a"), "http://a/b") << "a base without a path gets a /";
  EXPECT_EQ(resolve("/x", "http://[::1]:8080/a/"), "http://[::1]:8080/x") << "IPv6 host kept as written";
  // The path loses "a/..", while the upper-case scheme and host and the lower-case escape stay as
  // they are.
  EXPECT_EQ(resolve("HTTP://H/a/../%7e", "http://a/"), "HTTP://H/%7e") << "an absolute reference loses dot segments";
}

TEST(UriTest, HostAndPort) {
  UriAuthority a = *parse_uri_ref("http://[::1]:8080/").authority;
  // The brackets are dropped here but kept by host_and_port in the table below.
  EXPECT_EQ(uri_host(a), "::1");
  struct Case {
    const char* uri;
    std::optional<int> port;  // none: an error
    std::string host_and_port;
    const char* why;
  } cases[] = {
      {"http://[::1]:8080/", 8080, "[::1]:8080", "after an IPv6 literal, brackets kept"},
      {"http://h/", 80, "h", "no port named: the default"},
      {"http://h:/", 80, "h:", "an empty port is the default"},
      {"http://h:65535/", 65535, "h:65535", "the largest port"},
      {"http://h:00080/", 80, "h:00080", "leading zeros"},
      {"http://user:secret@h:81/", 81, "h:81", "user information is never part of it"},
      {"http://www.example.test@other.test/", 80, "other.test", "the host is what follows the @"},
      {"http://h:65536/", std::nullopt, "h:65536", "one beyond the range is no port 80"},
      {"http://h:99999999999999999999/", std::nullopt, "h:99999999999999999999", "far beyond, no wrap-around"},
  };
  for (const auto& c : cases) {
    UriAuthority authority = *parse_uri_ref(c.uri).authority;
    EXPECT_EQ(host_and_port(authority), c.host_and_port) << c.why;
    if (c.port) {
      EXPECT_EQ(uri_port(authority, 80), *c.port) << c.why;
    } else {
      // A plain try block is used because the message is checked as well as the type. If uri_port
      // returns, the ADD_FAILURE after it records the missing error.
      try {
        uri_port(authority, 80);
        ADD_FAILURE() << c.why;
      } catch (const UriParseError& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid URI: port out of range: " + c.host_and_port) << c.why;
      }
    }
  }
}

TEST(UriQueryTest, DecodesTheQueryAsAForm) {
  using Pairs = FormParams;
  struct Case {
    const char* uri;
    std::optional<Pairs> expected;
    const char* why;
  };
  // A + has to become a blank before the escapes are decoded, or "%2B" would turn into + and then
  // into a blank. "?&" holds two empty pieces around its & and gives two empty pairs, but a bare
  // "?" gives none.
  Case cases[] = {
      {"/p.php?a=1&b&c=x+y%21", Pairs{{"a", "1"}, {"b", ""}, {"c", "x y!"}}, "value, no value, + and %"},
      {"/p.php?", Pairs{}, "a bare ? gives an empty list"},
      {"/p.php", std::nullopt, "no query"},
      {"/p.php?a=1&a=2", Pairs{{"a", "1"}, {"a", "2"}}, "repeated names kept in order"},
      {"?&", Pairs{{"", ""}, {"", ""}}, "empty pieces are kept"},
      {"?a=b=c", Pairs{{"a", "b=c"}}, "split at the first ="},
      {"?%2B=%2b%41", Pairs{{"+", "+A"}}, "an escaped + is not a blank"},
      {"?x=%E9%00", Pairs{{"x", string("\xE9\0", 2)}}, "escapes decode to bytes, no UTF-8 decoding"},
      {"?q=1#a=2", Pairs{{"q", "1"}}, "the fragment is not part of the query"},
  };
  for (const auto& c : cases) EXPECT_EQ(uri_query_params(parse_uri_ref(c.uri)), c.expected) << c.why;
  // Form bodies are not checked as URIs: broken escapes stay as they are.
  EXPECT_EQ(form_decode("%zz%4+%"), "%zz%4 %");
  EXPECT_EQ(form_decode_pairs(""), FormParams{});
}

}  // namespace
}  // namespace lanternhop
