// The pwd values the game hands out become known to the masking of log lines.
#include "game/known_pwd.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/json_reader.h"
#include "foundation/secret_mask.h"
#include "support/game_like_page.h"

namespace lanternhop {
namespace {

// Compares the whole masked line, so a value masked only in part counts as not hidden, and so does
// a mask that swallows the text before it.
bool hidden(const std::string& value) { return mask_secrets("seen: " + value) == "seen: ********"; }

TEST(KnownPwdTest, ThePwdsOfTheStatusAndOfPagesAreHiddenWhereverTheyStand) {
  const std::string status_pwd = "00112233445566778899aabbccddeeff";
  // held lives to the end of the test, so the status value stays held while the pages below are
  // remembered.
  std::shared_ptr<const KnownSecretHold> held =
      hold_status_pwd(*read_json_value(R"({"status":{"name":"x","pwd":")" + status_pwd + R"("}})").value);
  EXPECT_TRUE(hidden(status_pwd));

  // Each value starts with its own digit, so no row can pass because an earlier row made its value
  // known. The 33-digit row asks for the first 32 digits: a longer run must not be cut down to a
  // pwd.
  struct Case {
    std::string page;
    std::string pwd;
    bool kept;
    const char* why;
  } cases[] = {
      {"<a href=\"inv_use.php?pwd=1a2b3c4d5e6f708192a3b4c5d6e7f801&which=3\">", "1a2b3c4d5e6f708192a3b4c5d6e7f801", true,
       "a link"},
      {"<input type=hidden name=pwd value=2a2b3c4d5e6f708192a3b4c5d6e7f801>", "2a2b3c4d5e6f708192a3b4c5d6e7f801", true,
       "a form field"},
      {"<input name=\"pwd\" value=\"3a2b3c4d5e6f708192a3b4c5d6e7f801\">", "3a2b3c4d5e6f708192a3b4c5d6e7f801", true,
       "a form field, quoted"},
      {"pwd=4a2b3c4d5e6f708192a3b4c5d6e7f801x", "4a2b3c4d5e6f708192a3b4c5d6e7f801", true, "a letter after it"},
      {"pwd=5a2b3c4d5e6f708192a3b4c5d6e7f8011", "5a2b3c4d5e6f708192a3b4c5d6e7f801", false, "33 digits are no pwd"},
      {"pwd=6a2b3c4d5e6f7081", "6a2b3c4d5e6f7081", false, "nor are 16"},
  };
  for (const Case& c : cases) {
    remember_page_pwds(c.page);
    EXPECT_EQ(hidden(c.pwd), c.kept) << c.why;
  }
}

TEST(KnownPwdTest, TheStatusPwdStaysKnownWhileHeldWhateverPagesShow) {
  const std::string status_pwd = "7f112233445566778899aabbccddeeff";
  JsonValue status = *read_json_value(R"({"status":{"pwd":")" + status_pwd + R"("}})").value;
  std::shared_ptr<const KnownSecretHold> held = hold_status_pwd(status);
  std::vector<std::string> shown;
  remember_page_pwds(testing::page_of_pwds(0, 40, shown));
  EXPECT_TRUE(hidden(status_pwd)) << "40 values of a page push no held one out";
  EXPECT_TRUE(hidden(shown.back())) << "the page's latest values fill the rest";
  EXPECT_FALSE(hidden(shown.front())) << "its oldest are let go";

  // The second hold is taken before the first is dropped, which shows that two holds on one value
  // count separately.
  std::shared_ptr<const KnownSecretHold> reloaded = hold_status_pwd(status);
  held.reset();
  remember_page_pwds(testing::page_of_pwds(40, 40, shown));
  EXPECT_TRUE(hidden(status_pwd)) << "the next status's hold keeps it when the first one goes";

  reloaded.reset();
  // Forty page values came after the second hold was taken. The value is still hidden because
  // dropping its last hold files it as the newest one, not at its old age.
  EXPECT_TRUE(hidden(status_pwd)) << "let go, it counts as just remembered";
  remember_page_pwds(testing::page_of_pwds(80, 40, shown));
  EXPECT_FALSE(hidden(status_pwd)) << "and then ages like any value of a page";
  // A status without a pwd gives no hold at all, so a caller has to expect null.
  EXPECT_EQ(hold_status_pwd(*read_json_value(R"({"status":{"name":"x"}})").value), nullptr);
}

}  // namespace
}  // namespace lanternhop
