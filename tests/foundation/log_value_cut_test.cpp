// Outside values and whole lines keep a few KiB in the logs, with their length.
#include "foundation/log_value_cut.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/text_form.h"

namespace lanternhop {
namespace {

std::string mark(std::size_t length) { return "...[cut: " + std::to_string(length) + " bytes]"; }

TEST(LogValueCutTest, AValueBeyondTheBoundKeepsItsStartAndGivesItsLength) {
  const std::string bound(kLogValueLimit, 'a');
  EXPECT_EQ(cut_log_value(bound), bound) << "at the bound: whole";
  EXPECT_EQ(cut_log_value(bound + "b"), bound + mark(kLogValueLimit + 1));

  // A secret that the cut would halve is hidden first, so no part of it is left.
  const std::string query = std::string(kLogValueLimit - 8, 'q') + "&pwd=0123456789abcdef&x=1";
  EXPECT_EQ(cut_log_value(query), std::string(kLogValueLimit - 8, 'q') + "&pwd=***" + mark(query.size()));
}

TEST(LogValueCutTest, AFormOfManyFieldsIsCutWithoutBeingMadeWhole) {
  std::vector<std::pair<std::string, std::string>> pairs(10000, {"name", "value"});
  pairs[0] = {"pwd", "secret"};
  std::string whole = "[(\"pwd\",\"secret\")";
  for (std::size_t i = 1; i < pairs.size(); ++i) whole += ",(\"name\",\"value\")";
  whole += "]";
  std::string shown = logged_pairs_text(pairs);
  EXPECT_EQ(shown, "[(\"pwd\",\"********\")" + whole.substr(17, kLogValueLimit - 19) + mark(whole.size()));
  EXPECT_EQ(logged_pairs_text({{"a", "b"}}), "[(\"a\",\"b\")]");
}

TEST(LogValueCutTest, AHugeFieldIsShownOnlyAsFarAsItIsKeptAndCountedWhole) {
  // Escapes make the shown form longer than the value: quotes, a high byte before a digit.
  const std::string value = std::string(3 * kLogValueLimit, 'v') + "\"\xE9" "1" + std::string(100, 'w');
  const std::string whole = "[(\"big\"," + show_string(value) + ")]";
  EXPECT_EQ(logged_pairs_text({{"big", value}}), whole.substr(0, kLogValueLimit) + mark(whole.size()));

  // A secret field whose value the cut would halve is hidden whole; the mark gives
  // the length of what was sent.
  const std::string filler(kLogValueLimit - 30, 'f'), secret(2 * kLogValueLimit, 's');
  const std::string sent = "[(\"a\",\"" + filler + "\"),(\"pwd\",\"" + secret + "\")]";
  EXPECT_EQ(logged_pairs_text({{"a", filler}, {"pwd", secret}}),
            "[(\"a\",\"" + filler + "\"),(\"pwd\",\"********\")]" + mark(sent.size()));
}

TEST(LogValueCutTest, ALineBeyondItsBoundIsCutOutsideAnyCharacter) {
  const std::string line(kLogLineLimit, 'l');
  EXPECT_TRUE(bounded_log_line(line) == line);
  EXPECT_TRUE(bounded_log_line(line + " pwd=abc") == line + mark(kLogLineLimit + 8))
      << "masked, then cut; the mark gives the length as it was given";
  // Two-byte UTF-8 forms (é) that the bound falls inside: the cut steps back to a whole one.
  std::string utf8 = "x";
  while (utf8.size() < kLogLineLimit + 10) utf8 += "\xC3\xA9";
  EXPECT_TRUE(bounded_log_line(utf8) == utf8.substr(0, kLogLineLimit - 1) + mark(utf8.size()));
}

}  // namespace
}  // namespace lanternhop
