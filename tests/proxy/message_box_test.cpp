/*
 * Checks where a coloured message box lands in a page and which bytes it consists of. Placement is
 * driven by a table whose expected pages carry short placeholders that a helper swaps for the real
 * markup; the second test spells its expected markup out in full, so colour and message can vary.
 * A change to the box markup therefore has to be made in both places.
 */
#include "proxy/message_box.h"

#include <gtest/gtest.h>

namespace lanternhop {
namespace {

// Stops inside the table tag, so whatever follows "<table" does not affect the match.
const std::string kMarker = "<div style='overflow: auto'><center><table";
const std::string kEnd = "</body></html>";

// Writes the expected page with "[BOX]" standing for the inline box of "oops" in
// red and a leading "[BARE]" for the bare box.
std::string expand(std::string expected) {
  const std::string inlineBox =
      "<center><table width=95%><tr><td><pre style=\"color: red\">oops</pre></td></tr></table></center><br>";
  const std::string bareBox = "<pre style=\"color: red\">oops</pre>";
  // The 5 is the length of "[BOX]". Only the first placeholder is replaced, and a text without one
  // passes through unchanged.
  if (std::size_t at = expected.find("[BOX]"); at != std::string::npos) expected.replace(at, 5, inlineBox);
  // Searching backwards from position 0 can match only at the very start, so "[BARE]" further in
  // would stay as text.
  if (expected.rfind("[BARE]", 0) == 0) expected.replace(0, 6, bareBox);
  return expected;
}

// A marker is usable when at least one byte precedes it and at least one byte separates it from a
// later exact page end. In "a", marker, "b", end, "c", marker, "d" the second marker has no end
// after it, so the box goes in at offset 1. With no usable marker the bare box leads the page.
TEST(MessageBoxTest, BoxGoesBeforeTheLastMarkerThatHasAPageEndAfterIt) {
  using namespace std::string_literals;
  struct Case {
    std::string page;
    std::string expected;
    const char* why;
  } cases[] = {
      {"<html><body>" + kMarker + "<tr>x" + kEnd, "<html><body>[BOX]" + kMarker + "<tr>x" + kEnd,
       "the game's usual frame"},
      {"a" + kMarker + "b" + kMarker + "c" + kEnd, "a" + kMarker + "b[BOX]" + kMarker + "c" + kEnd,
       "two markers: the later one"},
      {"a" + kMarker + "b" + kMarker + "c" + kMarker + kEnd + "d",
       "a" + kMarker + "b[BOX]" + kMarker + "c" + kMarker + kEnd + "d",
       "a marker directly followed by the page end is passed over"},
      {"a" + kMarker + "b" + kEnd + "c" + kMarker + "d",
       "a[BOX]" + kMarker + "b" + kEnd + "c" + kMarker + "d", "a marker with no page end after it is passed over"},
      {"a" + kMarker + "b" + kEnd + "c" + kMarker + "d" + kEnd + "e" + kEnd + "f",
       "a" + kMarker + "b" + kEnd + "c[BOX]" + kMarker + "d" + kEnd + "e" + kEnd + "f",
       "several page ends: the last usable marker still wins"},
      {"<!DOCTYPE html>\n<html>\n" + kMarker + "\n<tr>\n" + kEnd + "\n",
       "<!DOCTYPE html>\n<html>\n[BOX]" + kMarker + "\n<tr>\n" + kEnd + "\n", "line feeds are ordinary characters"},
      {"a\0b"s + kMarker + "c\0d"s + kEnd + "\0"s, "a\0b[BOX]"s + kMarker + "c\0d"s + kEnd + "\0"s,
       "zero bytes are ordinary characters and all are kept"},
      {"a" + kMarker + kEnd, "[BARE]a" + kMarker + kEnd, "the only marker is directly followed by the page end"},
      {kMarker + "x" + kEnd, "[BARE]" + kMarker + "x" + kEnd, "the marker is the page's first byte"},
      {"<!DOCTYPE html><html>" + kMarker + "x</body>\n</html>",
       "[BARE]<!DOCTYPE html><html>" + kMarker + "x</body>\n</html>", "no exact page end: bare box before the doctype"},
      {"{ Lanternhop page processing. }", "[BARE]{ Lanternhop page processing. }", "the placeholder page"},
      {"", "[BARE]", "an empty page"},
  };
  // The message must stay "oops", the text built into expand().
  for (const Case& c : cases) EXPECT_EQ(insert_page_error_box("oops", c.page), expand(c.expected)) << c.why;
}

TEST(MessageBoxTest, BoxesAreWrittenByteForByte) {
  // The lone \xe9 byte is not valid UTF-8, so any re-encoding would show up as a difference.
  const std::string message = "Lua error: x\n  at <b>line</b> caf\xe9";
  EXPECT_EQ(insert_page_message_box("blue", message, "<p>" + kMarker + "r" + kEnd),
            "<p><center><table width=95%><tr><td><pre style=\"color: blue\">Lua error: x\n  at <b>line</b> "
            "caf\xe9</pre></td></tr></table></center><br>" +
                kMarker + "r" + kEnd)
      << "inline: colour and message unescaped";
  EXPECT_EQ(insert_page_message_box("#0f0", message, "<p>plain</p>"),
            "<pre style=\"color: #0f0\">Lua error: x\n  at <b>line</b> caf\xe9</pre><p>plain</p>")
      << "bare";
  EXPECT_EQ(insert_page_error_box("", "{ Lanternhop page processing. }"),
            "<pre style=\"color: red\"></pre>{ Lanternhop page processing. }")
      << "an empty message still gives the whole box";
  // The "a" and "b" are needed: without either, the marker would be unusable and the bare box
  // would result.
  EXPECT_EQ(insert_page_error_box("", "a" + kMarker + "b" + kEnd),
            "a<center><table width=95%><tr><td><pre style=\"color: red\"></pre></td></tr></table></center><br>" +
                kMarker + "b" + kEnd)
      << "an empty message inline";
}

}  // namespace
}  // namespace lanternhop
