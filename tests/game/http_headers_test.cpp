/*
 * Checks that case is ignored for standard header names only, both when a name is normalised and
 * when a header list is searched.
 */
#include "game/http_headers.h"

#include <gtest/gtest.h>

namespace lanternhop {
namespace {

TEST(HttpHeadersTest, StandardNamesTakeTheirSpellingInAnyCase) {
  struct Case {
    const char* name;
    const char* canonical;
    const char* why;
  } cases[] = {
      {"content-LENGTH", "Content-Length", "any case"},
      {"te", "TE", "a short one"},
      {"Content-Lengt", "Content-Lengt", "a prefix of a standard name is no standard name"},
      {"Content-Lengths", "Content-Lengths", "nor is a longer name"},
      {"x-Custom", "x-Custom", "other names stay as they are"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_header_name(c.name), c.canonical) << c.why;
}

TEST(HttpHeadersTest, FindHeaderMatchesAStandardNameInAnyCaseAndOthersExactly) {
  // "x-custom" comes first, so a search that ignored case for custom names would return "lower"
  // for "X-Custom" and fail below.
  HttpHeaders headers = {{"x-custom", "lower"}, {"content-length", "12"}, {"X-Custom", "upper"}};
  // Neither the stored nor the requested spelling is "Content-Length", so normalising just one
  // side to it would find nothing.
  EXPECT_EQ(find_header(headers, "CONTENT-length"), "12");
  EXPECT_EQ(find_header(headers, "X-Custom"), "upper");
  EXPECT_EQ(find_header(headers, "x-custom"), "lower");
  EXPECT_EQ(find_header(headers, "X-CUSTOM"), std::nullopt);
  EXPECT_EQ(find_header(headers, "Location"), std::nullopt);
}

}  // namespace
}  // namespace lanternhop
