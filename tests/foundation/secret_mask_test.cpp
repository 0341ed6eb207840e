#include "foundation/secret_mask.h"

#include <gtest/gtest.h>

#include "foundation/console_log.h"
#include "support/console_capture.h"

namespace lanternhop {
namespace {

TEST(SecretMaskTest, HidesCredentialValuesAndKeepsTheRest) {
  struct Case {
    const char* line;
    const char* expected;
    const char* why;
  };
  const Case cases[] = {
      {"/inv_use.php?pwd=0123abcd&which=3", "/inv_use.php?pwd=********&which=3", "a query value"},
      {"/x.php?a=1&pwd=ab#top", "/x.php?a=1&pwd=********#top", "a fragment ends the value"},
      {"page[/x.php?pwd=ab]: Not logged in", "page[/x.php?pwd=********]: Not logged in",
       "a bracket after a URI ends the value"},
      {R"([("pwd","abc"),("which","3")])", R"([("pwd","********"),("which","3")])", "a pairs list text"},
      {R"([("password","a\"b\\"),("x","y")])", R"([("password","********"),("x","y")])",
       "escaped quotes and backslashes stay inside the hidden value"},
      {R"([("password","")])", R"([("password","")])", "an empty value hides nothing"},
      {"/login.php?passwordhash=abc", "/login.php?passwordhash=********", "the longer name is not cut short"},
      {"/x.php?PWD=abc", "/x.php?PWD=********", "names match in any case"},
      {R"("proxy:/x.php?pwd=abc"  Nothing)", R"("proxy:/x.php?pwd=********"  Nothing)",
       "a quoted text's closing quote ends the value"},
      {"PHPSESSID=abc123; appserver=www3", "PHPSESSID=********; appserver=www3", "a session cookie"},
      {R"(Just [("response","d41d8c"),("secure","1")])", R"(Just [("response","********"),("secure","1")])",
       "the login's password digest"},
      {"chat response for: /submitnewchat.php", "chat response for: /submitnewchat.php",
       "a name without a value is plain text"},
      {"/x.php?swordpwd=abc", "/x.php?swordpwd=abc", "a longer parameter name is not a secret"},
      {"pwd=abc", "pwd=********", "at the start of the line"},
      {R"({"pwd":"0123abcd","name":"x"})", R"({"pwd":"********","name":"x"})", "a JSON member"},
      {R"({"pwd" : "a\"b", "x":1})", R"({"pwd" : "********", "x":1})", "blanks around the colon, an escaped quote"},
      {R"({"pwd":5,"apwd":"x"})", R"({"pwd":5,"apwd":"x"})", "only string values, only whole names"},
      {"/x.php?p%77d=abc&which=3", "/x.php?p%77d=********&which=3", "a name written percent-encoded"},
      {"POST /x.php %50%57D=abc", "POST /x.php %50%57D=********", "all of it encoded, in upper case"},
      {"/x.php?p%77=abc&pw%64x=abc", "/x.php?p%77=abc&pw%64x=abc", "decoded names that are no secret's"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.line), c.expected) << c.why;
}

TEST(SecretMaskTest, EveryConsoleLineIsMaskedWhoeverWritesIt) {
  testing::ConsoleCapture console;
  log_plain("lua-call error: chat request to /submitnewchat.php?p%77d=abc&graf=hi failed");
  log_warning("send_response exception: [(\"pwd\",\"abc\")]");
  EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                 "lua-call error: chat request to /submitnewchat.php?p%77d=********&graf=hi failed",
                                 "WARNING: send_response exception: [(\"pwd\",\"********\")]"}));
}

}  // namespace
}  // namespace lanternhop
