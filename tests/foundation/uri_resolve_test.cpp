/*
 * Resolves relative and absolute references against one base address and compares the resulting
 * text.
 */
#include <gtest/gtest.h>

#include "foundation/uri.h"

namespace lanternhop {
namespace {

TEST(UriResolveTest, ReferencesAgainstTheGameBase) {
  // The last path segment and the query matter here: main.php replaces b.php, ?y=2 keeps the path
  // but replaces x=1, and ../c/./d.php climbs out of /a/ to give /c/d.php.
  const Uri base = parse_uri_ref("http://www.example.com/a/b.php?x=1");
  struct Case {
    const char* reference;
    const char* resolved;
    const char* why;
  } cases[] = {
      {"", "http://www.example.com/a/b.php?x=1", "empty reference (found by fuzzing: read freed text)"},
      {"main.php", "http://www.example.com/a/main.php", "bare file name"},
      {"/fight.php?ireallymeanit=1", "http://www.example.com/fight.php?ireallymeanit=1", "absolute path"},
      {"../c/./d.php", "http://www.example.com/c/d.php", "dot segments removed"},
      {"?y=2", "http://www.example.com/a/b.php?y=2", "query only"},
      {"https://other.example/x", "https://other.example/x", "absolute stays"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(uri_to_string(resolve_uri(parse_uri_ref(c.reference), base)), c.resolved) << c.why;
}

}  // namespace
}  // namespace lanternhop
