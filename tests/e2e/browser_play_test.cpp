// The whole proxy played through a real browser: the lanternhop program, started as
// the player starts it, between a headless Chromium and the fake game. The browser
// logs in with the game's form (over TLS, as the game's own login does), loads the
// game's frames, a page that process-page.lua rewrites, the chat pane's polls and a
// pwd-guarded page of the program's own, and stops the proxy with the secret key.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "foundation/database_access.h"
#include "foundation/regex_groups.h"
#include "foundation/sqlite_binding.h"
#include "support/fake_game.h"
#include "support/headless_chromium.h"
#include "support/installed_program.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace lanternhop {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::FakeGame;
using testing::HeadlessChromium;
using testing::InstalledProgram;
using testing::output_lines;
using testing::WebDriverSession;
using testing::WebElement;

const std::string kChatMessage = "Anyone up for the Hidden City?";

std::vector<std::string> column(const fs::path& database, const std::string& sql) {
  Database db = sqlite::open_existing(database.string());
  std::vector<std::string> values;
  for (const ResultRow& row : db_query(db, sql)) values.push_back(row.at(0).text().value_or("NULL"));
  return values;
}

bool contains(const std::vector<std::string>& values, const std::string& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

void to_frame(WebDriverSession& browser, const std::string& name) {
  browser.to_top_frame();
  browser.to_frame(browser.find("frame[name=" + name + "]"));
}

class BrowserPlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::optional<std::string> missing = HeadlessChromium::missing_programs()) GTEST_SKIP() << *missing;
  }
};

TEST_F(BrowserPlayTest, ABrowserLogsInPlaysChatsAndShutsTheProxyDown) {
  FakeGame game(testing::FakeGameOptions{.tls = true});
  game.serve_browser_pages(kChatMessage);
  const testing::FakeCharacter character = game.character();

  InstalledProgram program;
  const fs::path caFile = program.directory() / "ca.pem";
  testing::write_text_file(caFile.string(), testing::shared_test_pki().caCertPem);
  const int port = testing::free_loopback_port();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
  std::unique_ptr<ChildProcess> run =
      program.start({}, {{"LANTERNHOP_PORT", std::to_string(port)},
                         {"LANTERNHOP_BUILTIN_SERVER_URL", game.base_url()},
                         {"LANTERNHOP_USE_HTTP10", "0"},
                         {"LANTERNHOP_HTTPS_PORT", std::to_string(game.server().tls_port())},
                         {"LANTERNHOP_TLS_CA_FILE", caFile.string()}});
  ASSERT_TRUE(testing::wait_until_alive(*run, port)) << run->output() << run->error_output();

  try {
    HeadlessChromium chromium;
    WebDriverSession& browser = chromium.browser();

    // The front page of the game is its login form, fetched through the proxy.
    browser.navigate(proxy + "/");
    EXPECT_EQ(browser.title(), "The Kingdom of Loathing");
    browser.find("#loginname").type(character.name);
    browser.find("#password").type(character.password);
    browser.find("#password").submit();
    browser.wait_until("the game's frames after the login", [&] {
      return browser.current_url() == proxy + "/main.php" && !browser.find_all("frame[name=mainpane]").empty();
    });

    // A game page passed through as the game sent it.
    to_frame(browser, "mainpane");
    browser.wait_until("the town in the main pane", [&] { return !browser.find_all("#welcome").empty(); });
    EXPECT_EQ(browser.find("#welcome").text(), "Welcome to town, " + character.name + ".");

    // The menu, rewritten by process-page.lua: a link to the program's own page,
    // guarded by the session's pwd.
    to_frame(browser, "menupane");
    browser.wait_until("the lanternhop link in the menu",
                       [&] { return !browser.find_all(".lanternhop-note a").empty(); });
    auto note = browser.find(".lanternhop-note a");
    EXPECT_EQ(note.text(), "lanternhop");
    EXPECT_EQ(note.property("href"), proxy + "/lanternhop-script?pwd=" + character.pwd);
    note.click();

    to_frame(browser, "mainpane");
    // The title a browser reports is the top document's, so the frame's own heading is read.
    browser.wait_until("the program's own page in the main pane", [&] {
      std::vector<WebElement> heading = browser.find_all("h3");
      return !heading.empty() && heading[0].text() == "lanternhop";
    });
    std::string ownPage = browser.find("body").text();
    EXPECT_NE(ownPage.find("Version: 3.49-dev"), std::string::npos) << ownPage;
    EXPECT_NE(ownPage.find("Script state: readable"), std::string::npos) << ownPage;

    // The chat pane's polls go through the proxy's chat road.
    to_frame(browser, "chatpane");
    browser.wait_until("the chat message", [&] { return !browser.find_all(".chatline").empty(); });
    EXPECT_EQ(browser.find(".chatline").text(), std::string(FakeGame::kChatSender) + ": " + kChatMessage);

    // The troubleshooting page shows the secret key to this computer's browser.
    browser.to_top_frame();
    browser.navigate(proxy + "/lanternhop-troubleshooting");
    auto key = regex_groups("secretkey=([0-9a-f]{32})", browser.find("a").property("href").value_or(""));
    ASSERT_EQ(key.size(), 1u);
    browser.navigate(proxy + "/lanternhop-shutdown?secretkey=" + key[0][0]);
    EXPECT_EQ(browser.find("p").text(), "Closing.");
  } catch (const std::exception& error) {
    // What the proxy said is what tells a failed browser step apart.
    ADD_FAILURE() << error.what() << "\nproxy output:\n" << run->output() << "\nproxy errors:\n" << run->error_output();
    throw;
  }

  std::optional<ChildProcess::ExitStatus> status = testing::finish(*run);
  ASSERT_TRUE(status) << "the proxy did not end after the shutdown";
  EXPECT_EQ(status->text(), "exit code 0");
  std::vector<std::string> lines = output_lines(run->output());
  EXPECT_TRUE(contains(lines, "INFO: Logging in over https...")) << run->output();
  EXPECT_TRUE(contains(lines, "INFO: Logging in as " + character.name + " (ascension 3)")) << run->output();
  EXPECT_TRUE(contains(lines, "Shutting down."));
  EXPECT_EQ(lines.back(), "INFO: Done! (main finished)");

  // The login's secrets reached neither the console nor a text log.
  for (const std::string& secret : {character.password, character.pwd}) {
    EXPECT_EQ(run->output().find(secret), std::string::npos) << secret;
    for (const char* log : {"http-log.txt", "timing-log.txt", "files-downloaded.txt"})
      EXPECT_EQ(testing::read_file(program.resources() / "logs/info" / log).find(secret), std::string::npos) << log;
  }

  // What the run recorded: the chat message and the page loads of the character's
  // current ascension.
  EXPECT_EQ(column(program.data_directory() / "logs/chat/chat-log.sqlite3", "SELECT msg FROM public;"),
            std::vector<std::string>{kChatMessage});
  std::vector<std::string> pages = column(program.data_directory() / "logs/raw/Testchar-3.ascension-log.sqlite3",
                                          "SELECT requestedurl FROM pageloads;");
  for (const char* page : {"/main.php", "/topmenu.php", "/town.php"})
    EXPECT_TRUE(contains(pages, page)) << page << " not among the logged page loads";
}

}  // namespace
}  // namespace lanternhop
