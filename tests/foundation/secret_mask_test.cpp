/*
 * Checks that credential values are replaced by asterisks in text bound for the console while the
 * rest of the line stays as it was. Two ways of finding a value are covered: by the name in front
 * of it, in the many notations a line may use, and by the value itself once remember_secret_value
 * has been told of it. The last test goes through the console functions, to show that callers need
 * not mask their lines themselves.
 */
#include "foundation/secret_mask.h"

#include <gtest/gtest.h>

#include "foundation/console_log.h"
#include "foundation/known_secrets.h"
#include "support/console_capture.h"

namespace lanternhop {
namespace {

// The mask is eight asterisks whatever the length of the value, so the length is not given away
// either. An empty value is left empty.
TEST(SecretMaskTest, HidesCredentialValuesAndKeepsTheRest) {
  struct Case {
    const char* line;
    const char* expected;
    const char* why;
  };
  // A value must end where its notation ends: at & or # in a URI, at ; in a cookie, at the first
  // unescaped quote in a quoted text. Names are compared whole and after percent-decoding: p%77d
  // decodes to pwd and is masked, while p%77 gives pw and pw%64x gives pwdx, which are left alone.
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

// The shapes in which a pwd has reached log lines: each is hidden, the rest kept.
TEST(SecretMaskTest, HidesTheValueInEveryShapeALineGivesIt) {
  struct Case {
    const char* line;
    const char* expected;
    const char* why;
  };
  // Here the characters around the name vary. In the encoded URI, %3D stands for = and %26 for &,
  // so the value must end at %26. In the row with a backslash and n before pwd, the n belongs to
  // the escape; read as part of the name it would give npwd and the value would stay visible. In
  // HTML the value belongs to the name attribute of the same tag, even with another attribute
  // between them.
  const Case cases[] = {
      {"next=inventory.php%3Fpwd%3Dabc%26which%3D3", "next=inventory.php%3Fpwd%3D********%26which%3D3",
       "a URI inside a parameter, encoded"},
      {"/x.php?a=1#pwd=abc", "/x.php?a=1#pwd=********", "a fragment"},
      {"pwd=abc&x=1", "pwd=********&x=1", "at the start of the line"},
      {"a\\npwd=abc", "a\\npwd=********", "after an escaped line break of a quoted text"},
      {"x,pwd=abc,y", "x,pwd=********,y", "after a comma"},
      {"f(pwd=abc)", "f(pwd=********)", "after a parenthesis"},
      {"{pwd=abc}", "{pwd=********}", "after a brace"},
      {"/cgi/pwd=abc", "/cgi/pwd=********", "after a slash"},
      {"a|pwd=abc|b", "a|pwd=********|b", "after a bar"},
      {R"("{\"pwd\":\"abc\",\"x\":1}")", R"("{\"pwd\":\"********\",\"x\":1}")",
       "JSON inside a quoted text, its quotes escaped"},
      {R"("{\"pwd\":\"a\\\"b\",\"x\":1}")", R"("{\"pwd\":\"********\",\"x\":1}")",
       "an escaped quote inside that value"},
      {"{\"pwd\":\n  \"abc\"}", "{\"pwd\":\n  \"********\"}", "JSON with a line break after the colon"},
      {"{\"pwd\"\r\n:\"abc\"}", "{\"pwd\"\r\n:\"********\"}", "and before it"},
      {"<input type=hidden name=pwd value=abc>", "<input type=hidden name=pwd value=********>", "an HTML field"},
      {R"(<input name="pwd" value="abc">)", R"(<input name="pwd" value="********">)", "its attributes quoted"},
      {"<input name='PWD' type=hidden value='abc'>", "<input name='PWD' type=hidden value='********'>",
       "single quotes, another attribute between"},
      {"DEBUG invalid JSON: <form><input name=pwd value=abc></form>",
       "DEBUG invalid JSON: <form><input name=pwd value=********></form>", "a page in a console line"},
      {"<input name=username value=pwd> <input name=x value=abc>",
       "<input name=username value=pwd> <input name=x value=abc>", "a field only named by another"},
      {"<input name=pwdx value=abc>", "<input name=pwdx value=abc>", "a longer name is another field"},
      {"/x.php?pwd=abc...[cut: 5000 bytes]", "/x.php?pwd=********...[cut: 5000 bytes]", "a cut value keeps its mark"},
      {R"({"pwd":"abc...[cut: 5000 bytes])", R"({"pwd":"********...[cut: 5000 bytes])", "also an unclosed quoted one"},
  };
  // The whole line is compared, so a mask that swallowed a closing quote, a bracket or the mark of
  // a cut would fail as surely as one that left the value readable.
  for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.line), c.expected) << c.why;
}

// The values the program has seen are hidden wherever they stand, whatever the name
// rules make of the line.
TEST(SecretMaskTest, HidesKnownValuesAsTheyAreAndPercentEncoded) {
  // Its last eight characters, 7e8f9a0b, are also the first eight of another value remembered
  // below, which makes the overlapping row possible.
  const std::string pwd = "5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b";
  // The blank, slash, plus and ampersand each change under percent-encoding, so the plain and the
  // encoded form are different texts and both must be found.
  const std::string odd = "a b/c+d&e";
  remember_secret_value(pwd);
  remember_secret_value(odd);
  // Five characters fall below the length bound. Kept, such a value would blank out ordinary
  // words, as the last row shows.
  remember_secret_value("short");
  // Enough other sessions' values that the masking searches for all in one pass.
  for (const char* other : {"b01863e6b41a36fa", "c02e00f7e9aaa891", "7e4c83f76082008f"}) remember_secret_value(other);
  struct Case {
    std::string line;
    std::string expected;
    const char* why;
  };
  // In the overlapping row the pwd is followed by c0ffee00, which completes the second value from
  // inside the first. Both are hidden as one stretch under a single mask; replacing only the pwd
  // would leave c0ffee00 in the line. The %253D row is an equals sign encoded twice, which the
  // name rules do not decode, so only the known value hides it.
  const Case cases[] = {
      {"print: token " + pwd + " in text", "print: token ******** in text", "no name before it"},
      {"x" + pwd + "y", "x********y", "inside a longer word"},
      {"x" + pwd + "c0ffee00 y", "x******** y", "two known values that overlap"},
      {"/x.php?pwd%253D" + pwd, "/x.php?pwd%253D********", "behind a name the rules do not read"},
      {"q=a%20b%2Fc%2Bd%26e&r=1", "q=********&r=1", "percent-encoded"},
      {"q=" + odd + "|" + odd, "q=********|********", "each place, the name rule's and the other"},
      {"a short note", "a short note", "values shorter than the bound are not kept"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.line), c.expected) << c.why;
}

// The lines are handed over unmasked, and both the ordinary output and the error output are read
// back, since each has its own writing function.
TEST(SecretMaskTest, EveryConsoleLineIsMaskedWhoeverWritesIt) {
  testing::ConsoleCapture console;
  // log_plain puts no level in front of the line, unlike log_warning; masking applies to both.
  log_plain("lua-call error: chat request to /submitnewchat.php?p%77d=abc&graf=hi failed");
  log_warning("send_response exception: [(\"pwd\",\"abc\")]");
  EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                 "lua-call error: chat request to /submitnewchat.php?p%77d=********&graf=hi failed",
                                 "WARNING: send_response exception: [(\"pwd\",\"********\")]"}));
  // This goes to the error output, which the capture keeps apart from lines().
  write_console_error_line("lanternhop: the login to /login.php?password=hunter2 failed");
  EXPECT_EQ(console.error_lines(),
            std::vector<std::string>{"lanternhop: the login to /login.php?password=******** failed"});
}

}  // namespace
}  // namespace lanternhop
