/*
 * Checks parse_server_url with three kinds of text: valid references pass through unchanged and
 * silently, a text with a space is repaired and reported, and a text that stays invalid gives
 * nullopt. The console is captured before the call in each test, because what is printed is part
 * of the expected behaviour.
 */
#include "game/server_url.h"

#include <gtest/gtest.h>

#include "support/console_capture.h"

namespace lanternhop {
namespace {

using testing::ConsoleCapture;

TEST(ParseServerUrlTest, ValidReferencesParseWithoutAWord) {
  ConsoleCapture console;
  EXPECT_EQ(uri_to_string(*parse_server_url("/fight.php?ireallymeanit=1")), "/fight.php?ireallymeanit=1");
  EXPECT_EQ(uri_to_string(*parse_server_url("http://www.example.com/a")), "http://www.example.com/a");
  EXPECT_TRUE(console.lines().empty());
}

TEST(ParseServerUrlTest, SpacesAreRepairedToPlusSignsWithTwoInfoLines) {
  ConsoleCapture console;
  std::optional<Uri> uri = parse_server_url("/choice.php?forceoption=0&name=Big Rock");
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri_to_string(*uri), "/choice.php?forceoption=0&name=Big+Rock");
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{
                "INFO: DOR SERVER BUG: parse failure, invalid URL received from server: "
                "\"/choice.php?forceoption=0&name=Big Rock\"",
                "INFO:   using \"/choice.php?forceoption=0&name=Big+Rock\" instead"}));
}

TEST(ParseServerUrlTest, ATextBeyondRepairGivesNothing) {
  ConsoleCapture console;
  // Replacing the space is not enough here, as angle brackets are not legal in a URI either. Two
  // lines are printed even though no URI comes back.
  EXPECT_EQ(parse_server_url("/a b<c>"), std::nullopt);
  EXPECT_EQ(console.lines().size(), 2u);
}

}  // namespace
}  // namespace lanternhop
