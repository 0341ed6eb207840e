// The browser harness against loopback pages of our own: a real headless Chromium
// fills in and submits a form, follows a link and reads the pages back.
#include "support/headless_chromium.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "foundation/uri_query.h"
#include "support/fake_game.h"
#include "support/fake_game_server.h"

namespace lanternhop {
namespace {

namespace fs = std::filesystem;
using testing::FakeGameServer;
using testing::FakeReply;
using testing::HeadlessChromium;
using testing::live_processes_in_group;
using testing::RecordedRequest;
using testing::WebDriverError;

// The message goes into the HTML unescaped, so callers must pass text without markup. The ids are
// what the tests look elements up by, and the order of the inputs is the order of the pairs in the
// posted body: who, note, go.
std::string form_page(const std::string& message) {
  return "<!DOCTYPE html><html><head><title>Harness form</title></head><body>\n<p id=message>" + message +
         "</p>\n"
         "<form method=post action=/signed>\n"
         "<input type=text name=who id=who>\n"
         "<input type=text name=note id=note>\n"
         "<input type=submit name=go value=Sign>\n"
         "</form>\n"
         "<a id=onward href=/far-side>Onward</a>\n"
         "</body></html>\n";
}

// The form, its answer (which shows the name it got) and the page behind the link.
FakeReply harness_pages(const RecordedRequest& request) {
  // Holds the request by reference, which is enough because each use returns before harness_pages
  // ends.
  auto html = [&](const std::string& body) {
    return http_answer(request, 200, body, {{"Content-Type", "text/html; charset=utf-8"}});
  };
  if (request.path() == "/form") return html(form_page("Please sign."));
  if (request.method == "POST" && request.path() == "/signed") {
    std::string who;
    // The loop runs to the end, so if the name came twice the last value would win; without the
    // field, who stays empty and the page says "Signed by .".
    for (const auto& [name, value] : form_decode_pairs(request.body))
      if (name == "who") who = value;
    // The answer is the same form with another message, so its title is again "Harness form" and
    // only the URL or the message tells the two pages apart.
    return html(form_page("Signed by " + who + "."));
  }
  if (request.path() == "/far-side")
    return html("<!DOCTYPE html><title>Far side</title><p id=far>You followed the <b>link</b>.</p>");
  return http_answer(request, 404, "not here");
}

class HeadlessChromiumTest : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so no test tries to start a browser
  // on a machine without the programs. The handler is in place before the first navigation.
  void SetUp() override {
    if (std::optional<std::string> missing = HeadlessChromium::missing_programs()) GTEST_SKIP() << *missing;
    server_.set_handler(harness_pages);
  }

  FakeGameServer server_;
};

TEST_F(HeadlessChromiumTest, FillsInAFormFollowsALinkAndReadsThePages) {
  // Declared outside the block so that they outlive the browser and can be checked once its
  // destructor has run.
  pid_t group = 0;
  fs::path directory;
  {
    HeadlessChromium chromium;
    auto& browser = chromium.browser();
    // The driver's pid doubles as the id of its process group, which is how the browser it starts
    // can be found later.
    group = chromium.driver().pid();
    directory = chromium.directory();

    browser.navigate(server_.url("/form"));
    EXPECT_EQ(browser.title(), "Harness form");
    browser.find("#who").type("Lantern Keeper");
    // The ampersand and the equals sign are separators in a form body. They must be escaped on the
    // way out, or decoding would split this value into further pairs.
    browser.find("#note").type("tea & cake = 2");
    browser.find("#note").submit();
    // Waits on the URL, since the title is the same before and after the submit and could not show
    // that the answer has arrived.
    browser.wait_until("the form's answer", [&] { return browser.current_url() == server_.url("/signed"); });
    EXPECT_EQ(browser.find("#message").text(), "Signed by Lantern Keeper.");

    // Page loads are recorded as well, so the GET requests are filtered out before counting.
    std::vector<RecordedRequest> posts;
    for (const RecordedRequest& request : server_.requests())
      if (request.method == "POST") posts.push_back(request);
    // Must stop the test here, because the checks below index posts[0].
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].path(), "/signed");
    EXPECT_EQ(posts[0].header("Content-Type"), "application/x-www-form-urlencoded");
    // Enter in a field submits as the form's default button, which names itself.
    EXPECT_EQ(form_decode_pairs(posts[0].body),
              (FormParams{{"who", "Lantern Keeper"}, {"note", "tea & cake = 2"}, {"go", "Sign"}}));

    browser.find("#onward").click();
    // Here the title does change, from "Harness form" to "Far side", so it can mark the arrival.
    browser.wait_until("the page behind the link", [&] { return browser.title() == "Far side"; });
    EXPECT_EQ(browser.current_url(), server_.url("/far-side"));
    // The element's text comes without the b tags, while the page source below still has them.
    EXPECT_EQ(browser.find("#far").text(), "You followed the link.");
    EXPECT_NE(browser.page_source().find("<b>link</b>"), std::string::npos);
  }
  EXPECT_TRUE(live_processes_in_group(group).empty()) << "the driver and the browser have ended";
  EXPECT_FALSE(fs::exists(directory)) << "the profile is gone";
}

TEST_F(HeadlessChromiumTest, ReportsWhatTheBrowserRefusesAndWaitsInBounds) {
  HeadlessChromium chromium;
  auto& browser = chromium.browser();
  browser.navigate(server_.url("/far-side"));

  try {
    browser.find("#no-such-thing");
    ADD_FAILURE() << "found an element that is not there";
  } catch (const WebDriverError& error) {
    EXPECT_EQ(error.error(), "no such element") << error.what();
  }
  // Finding several elements gives an empty list when none match, where finding a single one
  // raises an error.
  EXPECT_TRUE(browser.find_all("form").empty());

  auto paragraph = browser.find("#far");
  // The element travels to the script as a reference and arrives as arguments[0]; its id "far", a
  // blank and the title "Far side" make the expected string.
  EXPECT_EQ(browser.execute_script("return arguments[0].id + ' ' + document.title;", {paragraph.reference()}),
            JsonValue("far Far side"));

  // A condition that raises the browser's errors until the deadline: the wait
  // ends with a timeout that names what it waited for and the last error.
  try {
    // This page has no form, so the condition raises each time it is tried and can never turn
    // true. The short limit of 300 ms keeps the test quick.
    browser.wait_until(
        "a form", [&] { return browser.find("form").text() == ""; }, std::chrono::milliseconds(300));
    ADD_FAILURE() << "the wait did not end";
  } catch (const std::runtime_error& error) {
    std::string text = error.what();
    EXPECT_NE(text.find("waiting for a form"), std::string::npos) << text;
    EXPECT_NE(text.find("no such element"), std::string::npos) << text;
  }

  // Loading another page replaces the document that paragraph belongs to, so its old reference no
  // longer names a live element.
  browser.navigate(server_.url("/form"));
  try {
    paragraph.text();
    ADD_FAILURE() << "an element of the previous page answered";
  } catch (const WebDriverError& error) {
    EXPECT_EQ(error.error(), "stale element reference") << error.what();
  }
  auto who = browser.find("#who");
  who.type("typed");
  // Typing changes the value property of the input, not its HTML attribute, so the property is
  // what has to be read.
  EXPECT_EQ(who.property("value"), "typed");
}

TEST_F(HeadlessChromiumTest, LeavesNothingBehindWhenTheDriverDiesFirst) {
  pid_t group = 0;
  fs::path directory;
  {
    HeadlessChromium chromium;
    chromium.browser().navigate(server_.url("/form"));
    group = chromium.driver().pid();
    directory = chromium.directory();
    // More than one process means the driver is not alone. Without this check the last expectation
    // could pass though no browser had ever been there to orphan.
    ASSERT_GT(live_processes_in_group(group).size(), 1u) << "the browser runs in the driver's group";
    // The browser is orphaned, and the session can no longer be ended politely.
    ::kill(group, SIGKILL);
    // The driver has to be gone before the block ends, so that the destructor meets the case under
    // test. The positive pid in the kill above hits the driver only; a negative one would have hit
    // the whole group.
    ASSERT_TRUE(chromium.driver().wait_for_exit(testing::kBrowserWait));
  }
  EXPECT_TRUE(live_processes_in_group(group).empty()) << "the orphaned browser has ended";
  EXPECT_FALSE(fs::exists(directory)) << "the profile is gone";
}

}  // namespace
}  // namespace lanternhop
