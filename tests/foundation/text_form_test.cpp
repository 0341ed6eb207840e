/*
 * Checks the text form in which values are printed and read back: integers, quoted texts, pairs,
 * triples, lists, maps and optional values. The first test fixes the exact output, the round-trip
 * tests require the reader to return what the printer was given, and the reading tests cover input
 * the printer would not write itself. read_maybe answers nullopt for text that does not fit the
 * type, whereas read_e raises an error naming the type and the text.
 */
#include "foundation/text_form.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace lanternhop {
namespace {

using std::int64_t;
using std::string;
using StringMap = std::map<string, string>;
using Pairs = std::vector<std::pair<string, string>>;

TEST(TextFormTest, PrintsTheDerivedForms) {
  struct Case {
    string printed;
    string expected;
    const char* why;
  };
  // Lengths are passed where a zero byte would otherwise end the text. Literals such as "\xE9" "5"
  // are split because a C++ hexadecimal escape takes in each hex digit that follows. The separator
  // \& is printed only where the next character would be read as part of the escape: \233 before a
  // 5, or \SO before an H, which would turn into \SOH.
  Case cases[] = {
      {show_string(string("a\"b\n\xE9", 5)), R"("a\"b\n\233")", "the worked example: quote, line feed, 233"},
      {show_string(string("\x0EH", 2)), R"("\SO\&H")", "\\SOH would read back as one character"},
      {show_string(string("\x0E" "I", 2)), R"("\SOI")", "no \\& before other letters"},
      {show_string(string("\xE9" "5", 2)), R"("\233\&5")", "a digit after a decimal escape"},
      {show_string(string("\xE9" "a", 2)), R"("\233a")", "no \\& before a non-digit"},
      {show_string(string("\0\x07\x0D\x1F\x7F\\", 6)), R"("\NUL\a\r\US\DEL\\")", "control names and \\DEL"},
      {text_form(int64_t{-7}), "-7", "negative integer"},
      {text_form(std::optional<int64_t>(-3)), "Just (-3)", "a negative argument of Just is parenthesised"},
      {text_form(std::optional<std::optional<int64_t>>(std::optional<int64_t>(3))), "Just (Just 3)",
       "an application as argument is parenthesised"},
      {text_form(std::optional<int64_t>()), "Nothing", "absent"},
      {text_form(std::pair<int64_t, int64_t>(-1, 2)), "(-1,2)", "no parentheses around negatives in a pair"},
      {text_form(Pairs{{"action", "use"}, {"which", "3"}}), R"([("action","use"),("which","3")])", "pairs list"},
      {text_form(std::optional<Pairs>(Pairs{})), "Just []", "parameter-list text of an empty list"},
      {text_form(StringMap{{"b", "2"}, {"a", "1"}}), R"(fromList [("a","1"),("b","2")])", "keys ascending"},
      {text_form(StringMap{{"\xE9", ""}, {"z", ""}}), R"(fromList [("z",""),("\233","")])",
       "keys ordered by byte value, 233 after z"},
      {text_form(std::optional<StringMap>(StringMap{})), "Just (fromList [])", "fromList as argument"},
      {text_form(std::tuple<StringMap, StringMap, StringMap>{}), "(fromList [],fromList [],fromList [])",
       "store snapshot text of three empty sets"},
      {text_form(std::pair<int64_t, std::optional<int64_t>>(1234, std::nullopt)), "(1234,Nothing)",
       "a pair with an absent value"},
      {text_form(std::vector<string>{}), "[]", "empty list"},
      {text_form("x"), R"("x")", "a literal is a text"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.printed, c.expected) << c.why;
}

// Every byte, followed by each character that changes how the one before it is
// written, must read back as itself.
TEST(TextFormTest, EveryByteRoundTrips) {
  // H can extend \SO, the digits can extend a decimal escape, and the backslash, the quote and the
  // ampersand have a meaning of their own in a quoted text.
  const string followers[] = {"", "H", "5", "0", "a", "\\", "\"", "&"};
  string all;
  for (int b = 0; b < 256; ++b) {
    all += static_cast<char>(b);
    for (const string& next : followers) {
      string text = string(1, static_cast<char>(b)) + next;
      string printed = show_string(text);
      // Bytes below 32 and from 127 up must have been escaped, so a printed text fits on one line
      // and does not depend on an encoding.
      for (char c : printed) ASSERT_TRUE(c >= 32 && c < 127) << "not plain ASCII: " << printed;
      EXPECT_EQ(read_maybe<string>(printed), text) << "byte " << b << " then \"" << next << "\": " << printed;
    }
  }
  // The same check on one text holding all 256 bytes in a row, each next to its neighbours in
  // value.
  EXPECT_EQ(read_maybe<string>(show_string(all)), all);
}

TEST(TextFormTest, CompositeValuesRoundTrip) {
  StringMap map{{"a", "\"quoted\""}, {"", "\n"}, {"\x0E", "H"}};
  EXPECT_EQ(read_maybe<StringMap>(text_form(map)), map);
  // The name a occurs twice: a list of pairs must keep both entries and their order, which a map
  // would not.
  std::optional<Pairs> params = Pairs{{"a", "1"}, {"a", "2"}, {"", ""}};
  EXPECT_EQ(read_maybe<std::optional<Pairs>>(text_form(params)), params);
  // The same text, a map of texts, appears three times in a tuple, with an empty map in the middle
  // to show that positions are kept.
  auto snapshot = std::tuple<StringMap, StringMap, StringMap>{map, {}, {{"fight.x", "1"}}};
  EXPECT_EQ((read_maybe<std::tuple<StringMap, StringMap, StringMap>>(text_form(snapshot))), snapshot);
  std::vector<std::pair<string, std::vector<int64_t>>> groups{{"first", {123, -456}}, {"second", {}}};
  EXPECT_EQ(read_maybe<decltype(groups)>(text_form(groups)), groups);
  // Printed as Just (Just (-9223372036854775808)). The digits alone exceed INT64_MAX, so the
  // reader has to take the minus into account before it checks the range.
  std::optional<std::optional<int64_t>> nested = std::optional<int64_t>(INT64_MIN);
  EXPECT_EQ(read_maybe<decltype(nested)>(text_form(nested)), nested);
}

TEST(TextFormTest, ReadsIntegers) {
  struct Case {
    const char* text;
    std::optional<int64_t> expected;
    const char* why;
  };
  // White space is treated differently at the two ends: any amount may stand before the value, but
  // only a single line feed after it. Everything else must be used up by the number, so 42abc and
  // 4.2 are refused, not read as 42 or 4. The prefixes 0x and 0o select the base: 0x1F is 16 + 15
  // and 0o17 is 8 + 7.
  Case cases[] = {
      {" 42", 42, "white space before"},
      {"\t\n 42", 42, "any white space before"},
      {"42\n", 42, "one line feed after"},
      {"42 ", std::nullopt, "a blank after"},
      {"42\n\n", std::nullopt, "two line feeds after"},
      {"42\r\n", std::nullopt, "a carriage return after"},
      {"-7", -7, "negative"},
      {"- 7", -7, "white space after the minus"},
      {"(5)", 5, "parenthesised"},
      {"( ( -5 ) )", -5, "nested parentheses with blanks"},
      {"0x1F", 31, "hexadecimal"},
      {"0X1f", 31, "hexadecimal, capital X"},
      {"0o17", 15, "octal"},
      {"-0x10", -16, "negative hexadecimal"},
      {"007", 7, "leading zeros"},
      {"9223372036854775807", INT64_MAX, "largest 64-bit value"},
      {"-9223372036854775808", INT64_MIN, "smallest 64-bit value"},
      {"9223372036854775808", std::nullopt, "one past the largest does not wrap"},
      {"-9223372036854775809", std::nullopt, "one below the smallest does not wrap"},
      {"0x10000000000000000", std::nullopt, "beyond 64 bits"},
      {"123456789012345678901234567890", std::nullopt, "far beyond 64 bits"},
      {"4.2", std::nullopt, "a fraction"},
      {"1e3", std::nullopt, "an exponent"},
      {"42abc", std::nullopt, "letters after the digits"},
      {"0x", std::nullopt, "no hexadecimal digits"},
      {"0o8", std::nullopt, "not an octal digit"},
      {"", std::nullopt, "empty text"},
      {"\n", std::nullopt, "only a line feed"},
      {"-", std::nullopt, "only a minus"},
      {"--7", std::nullopt, "two minus signs are one symbol"},
      {"-(7)", std::nullopt, "a minus applies to a number only"},
      {"+7", std::nullopt, "no plus sign"},
      {"(5", std::nullopt, "unclosed parenthesis"},
      {"()", std::nullopt, "empty parentheses"},
      {"\"5\"", std::nullopt, "a text is not an integer"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_maybe<int64_t>(c.text), c.expected) << c.why << ": " << c.text;
  // The value is 2 to the power 31, one more than a 32-bit int can hold.
  EXPECT_EQ(read_maybe<int>("2147483648"), std::nullopt) << "a narrower type refuses what does not fit";
}

TEST(TextFormTest, ReadsQuotedTexts) {
  struct Case {
    const char* text;
    std::optional<string> expected;
    const char* why;
  };
  // A character code may go up to 1114111, but only its low 8 bits become the byte: 2335 is 0x91F
  // and gives 0x1F, 1114111 is 0x10FFFF and gives 0xFF. In the row of escape families, \x41, \o101
  // and \65 are the same letter A in base 16, 8 and 10.
  Case cases[] = {
      {R"("\SOH")", string("\x01"), "longest name wins"},
      {R"("\SO\&H")", string("\x0EH"), "\\& separates \\SO from H"},
      {R"("\233\&5")", string("\xE9" "5"), "\\& ends a decimal escape"},
      {R"("\2335")", string("\x1F"), "without \\&, 2335 is one code (0x91F: low 8 bits kept)"},
      {R"("\^A\x41\o101\65\SP\DEL\BEL\'")", string("\x01" "AAA \x7F\x07'"), "every escape family"},
      {R"("a\   \b")", string("ab"), "a gap of white space between backslashes"},
      {"\"raw\ttab\nline\"", string("raw\ttab\nline"), "raw control characters inside"},
      {R"("\1114111")", string("\xFF"), "largest character code"},
      {R"("\1114112")", std::nullopt, "beyond the largest character code"},
      {R"("\q")", std::nullopt, "unknown escape"},
      {R"("abc)", std::nullopt, "unclosed"},
      {R"("a" "b")", std::nullopt, "two texts"},
      {" \"x\"\n", string("x"), "white space before, one line feed after"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_maybe<string>(c.text), c.expected) << c.why << ": " << c.text;
}

TEST(TextFormTest, ReadsStructuredValues) {
  EXPECT_EQ(read_maybe<StringMap>(" fromList  [ ( \"a\" , \"1\" ) ,(\"a\",\"2\")]\n"), (StringMap{{"a", "2"}}))
      << "white space between tokens; a repeated key: the last wins";
  EXPECT_EQ(read_maybe<StringMap>("fromList[]"), StringMap{}) << "no blank needed before a bracket";
  EXPECT_EQ(read_maybe<StringMap>("fromList"), std::nullopt) << "fromList without its list";
  EXPECT_EQ(read_maybe<StringMap>("[(\"a\",\"1\")]"), std::nullopt) << "a list is not a map";
  EXPECT_EQ(read_maybe<std::optional<StringMap>>("Just fromList []"), std::nullopt)
      << "an application as argument needs parentheses";
  EXPECT_EQ(read_maybe<std::optional<std::optional<int64_t>>>("Just Just 3"), std::nullopt)
      << "an application as argument needs parentheses";
  // The printer writes Just (-3), so this form comes only from other writers; both are read to the
  // same value.
  EXPECT_EQ(read_maybe<std::optional<int64_t>>("Just -3"), std::optional<int64_t>(-3))
      << "a negative argument is accepted without parentheses";
  EXPECT_EQ(read_maybe<std::optional<int64_t>>("Justs 3"), std::nullopt) << "words end at a non-word character";
  // Parentheses around the whole value are allowed, and no blank is needed where a parenthesis
  // already ends the word Just.
  EXPECT_EQ(read_maybe<std::optional<int64_t>>("(Just(3))"), std::optional<int64_t>(3));
  EXPECT_EQ(read_maybe<std::optional<int64_t>>("Nothing 3"), std::nullopt);
  EXPECT_EQ((read_maybe<std::pair<int64_t, int64_t>>("((1 , 2))")), (std::pair<int64_t, int64_t>(1, 2)));
  EXPECT_EQ((read_maybe<std::pair<int64_t, int64_t>>("(1,2,3)")), std::nullopt) << "a triple is not a pair";
  EXPECT_EQ(read_maybe<std::vector<int64_t>>("[ ]"), std::vector<int64_t>{});
  EXPECT_EQ(read_maybe<std::vector<int64_t>>("[1,]"), std::nullopt) << "trailing comma";
  EXPECT_EQ(read_maybe<std::vector<int64_t>>("[1;2]"), std::nullopt) << "other punctuation";
  EXPECT_EQ(read_maybe<Pairs>("a=1&b=2"), std::nullopt) << "a query string is not a pairs list";
}

TEST(TextFormTest, DeepNestingIsRefusedNotFatal) {
  // A hundred levels are within the limit, so sensibly nested input is still read.
  string fine = string(100, '(') + "1" + string(100, ')');
  EXPECT_EQ(read_maybe<int64_t>(fine), 1);
  // The brackets balance, so the text is not refused for a missing end. A reader that called
  // itself once per level without a limit could use up the call stack and end the program.
  string deep = string(100000, '[') + string(100000, ']');
  EXPECT_EQ(read_maybe<std::vector<int64_t>>(deep), std::nullopt);
  // The same for parentheses, here never closed: the answer must be nullopt, whichever reason is
  // found first.
  EXPECT_EQ(read_maybe<int64_t>(string(100000, '(')), std::nullopt);
}

TEST(TextFormTest, ReadERaisesWithTheTypeAndTheText) {
  // The accepted texts are those of read_maybe, including the single line feed at the end.
  EXPECT_EQ(read_e<int64_t>("12\n"), 12);
  try {
    read_e<int64_t>("x\n");
    FAIL() << "no error";
  } catch (const LanternhopException& e) {
    EXPECT_EQ(e.which(), LanternhopException::Case::InternalError);
    // The message holds the text and the failed result as a printed pair, so the line feed appears
    // escaped as \n and the message stays on one line. message() leaves out the "Internal error: "
    // that text() puts in front.
    EXPECT_EQ(e.message(), R"(read_e error: for type Maybe Integer: ("x\n",Nothing))");
  }
  try {
    // Empty input is an error for a map too; it is not taken as an empty map, which is written
    // fromList [].
    read_e<StringMap>("");
    FAIL() << "no error";
  } catch (const LanternhopException& e) {
    EXPECT_EQ(e.message(), R"(read_e error: for type Maybe (Map [Char] [Char]): ("",Nothing))");
  }
}

}  // namespace
}  // namespace lanternhop
