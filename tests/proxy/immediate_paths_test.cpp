/*
 * Checks the requests the proxy answers by itself, before any other handling, and the secret key
 * that guards some of them. The key check and the troubleshooting text are called directly; the
 * dispatcher runs through a fixture that holds the global state, the session table and the last
 * reply sent. A test therefore sees three things after a request: the outcome returned, the reply
 * passed to the callback, and whether the shared state changed.
 */
#include "proxy/immediate_paths.h"

#include <gtest/gtest.h>

namespace lanternhop {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

TEST(ImmediatePathsTest, SecretKeyGuardLooksOnlyAtTheFirstQueryParameterOfThatName) {
  struct Case {
    std::string target;
    bool passes;
    const char* why;
  } cases[] = {
      {"/lanternhop-shutdown", false, "no query"},
      {"/lanternhop-shutdown?", false, "an empty query"},
      {"/lanternhop-shutdown?secretkey=", false, "an empty value"},
      {"/lanternhop-shutdown?secretkey=0123", false, "a prefix of the key"},
      {"/lanternhop-shutdown?secretkey=" + kKey + "0", false, "the key and more"},
      {"/lanternhop-shutdown?secretkey=0123456789ABCDEF0123456789ABCDEF", false, "case matters"},
      {"/lanternhop-shutdown?secretkey=wrong&secretkey=" + kKey, false, "a right second key does not help"},
      {"/lanternhop-shutdown?SecretKey=" + kKey, false, "the name is exact"},
      {"/lanternhop-shutdown?secretkey=" + kKey, true, "the key"},
      {"/lanternhop-shutdown?a=1&secretkey=" + kKey + "&secretkey=x", true, "the first one counts"},
      {"/lanternhop-shutdown?secretkey=%30123456789abcdef0123456789abcdef", true, "the value is form-decoded"},
  };
  // In the last row %30 decodes to the character 0, so the value equals the key although the raw
  // text differs from it.
  for (const Case& c : cases) EXPECT_EQ(secret_key_matches(parse_uri_ref(c.target), kKey), c.passes) << c.why;
}

TEST(ImmediatePathsTest, TroubleshootingPageShowsTheKeyOnlyWhenAsked) {
  EXPECT_EQ(troubleshooting_page(kKey, true),
            "Badly behaving network equipment, firewalls, or anti-virus are frequent sources of lanternhop "
            "problems.<br><a href=\"/lanternhop-use-slow-http?secretkey=0123456789abcdef0123456789abcdef\">Click "
            "here to try using slower HTTP/1.0 requests instead, which might help.</a>");
  EXPECT_EQ(troubleshooting_page(kKey, false),
            "Badly behaving network equipment, firewalls, or anti-virus are frequent sources of lanternhop "
            "problems.<br>");
}

class AnswerImmediatePathTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the slow-HTTP switch and the sessions start
  // afresh; only the key must be set.
  AnswerImmediatePathTest() { global_.secretKey = kKey; }

  ImmediateOutcome answer(const std::string& method, const std::string& target, const std::string& body = "",
                          bool loopback = true) {
    // Without this reset, a reply left by an earlier row would make a later NotImmediate row look
    // answered.
    reply_.reset();
    HttpRequest request{method, parse_uri_ref(target), {}, body};
    return answer_immediate_path(request, global_, sessions_, loopback, [this](const HttpResponse& r) { reply_ = r; });
  }

  GlobalRefStuff global_;
  SessionTable sessions_;
  std::optional<HttpResponse> reply_;
};

TEST_F(AnswerImmediatePathTest, PathsMatchExactlyWithTheQueryIgnored) {
  struct Case {
    std::string target;
    ImmediateOutcome outcome;
    const char* why;
  } cases[] = {
      {"/lanternhop-test", ImmediateOutcome::Answered, "the liveness test"},
      {"/lanternhop-test?x=1", ImmediateOutcome::Answered, "its query is ignored"},
      {"/lanternhop-test/", ImmediateOutcome::NotImmediate, "a trailing slash makes another path"},
      {"/Lanternhop-test", ImmediateOutcome::NotImmediate, "case matters"},
      {"//lanternhop-test", ImmediateOutcome::NotImmediate, "no slash collapse before this check"},
      {"/lanternhop-shutdown?secretkey=" + kKey, ImmediateOutcome::ShutdownAccepted, "shutdown with the key"},
      {"/lanternhop-shutdown", ImmediateOutcome::Answered, "shutdown refused, the loop goes on"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer("GET", c.target), c.outcome) << c.why;
    // An accepted shutdown must send a reply too; only NotImmediate leaves the callback uncalled.
    EXPECT_EQ(reply_.has_value(), c.outcome != ImmediateOutcome::NotImmediate) << c.why;
  }
}

TEST_F(AnswerImmediatePathTest, ARefusedSwitchChangesNothing) {
  // One session goes in first, because the size check at the end could not tell a cleared table
  // from an untouched one if it began empty.
  sessions_.find_or_make(std::nullopt, [this] { return make_session(global_, "http://127.0.0.1:9/", {}); });
  // The second body holds the right key, yet the answer is still a refusal: for this path a key in
  // the posted form does not count, only one in the query.
  for (const std::string& body : {std::string(), "secretkey=" + kKey}) {
    EXPECT_EQ(answer("POST", "/lanternhop-use-slow-http", body), ImmediateOutcome::Answered);
    EXPECT_EQ(reply_->body, "<html><body><p style=\"color: darkorange\">Denied.</p></body></html>");
  }
  EXPECT_FALSE(global_.useSlowHttp.get());
  EXPECT_EQ(sessions_.size(), 1u);
}

TEST_F(AnswerImmediatePathTest, ARemotePeerSeesTheTroubleshootingPageWithoutTheKey) {
  answer("GET", "/lanternhop-troubleshooting", "", false);
  // Searching for the bare key catches it anywhere in the page, not just in the link.
  EXPECT_EQ(reply_->body.find(kKey), std::string::npos);
  EXPECT_EQ(reply_->body, troubleshooting_page(kKey, false));
}

}  // namespace
}  // namespace lanternhop
