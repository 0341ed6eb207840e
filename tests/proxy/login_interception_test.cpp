// The login form posted through the page handler to the fake game: the transport
// the form asks for, the headers handed back, the session made ready after a
// login with a cookie, the replies when that fails, and no secret on the console
// or in the text logs of a whole running server.
#include "proxy/login_interception.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/md5_hex.h"
#include "foundation/troubleshooting_link.h"
#include "game/request_building.h"
#include "proxy/page_handler_fixture.h"
#include "support/console_capture.h"
#include "support/error_of.h"
#include "support/running_server.h"
#include "support/test_browser.h"

namespace lanternhop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ConsoleCapture;
using testing::ScriptedAnswer;
using testing::wire;

// The cookie the browser holds before the login. It must not go out with the login post, and its
// value is one of the secrets searched for in the logs.
constexpr const char* kOldCookie = "PHPSESSID=0ld5e5510n";

std::vector<std::string> lines_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> found;
  // Searching backwards from position 0 can match only at the start, so a prefix in the middle of
  // a line does not count.
  for (const std::string& line : lines)
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  return found;
}

class LoginInterceptionTest : public testing::PageHandlerTest {
 protected:
  // The login posts the game received so far.
  std::vector<testing::RecordedRequest> login_posts() {
    std::vector<testing::RecordedRequest> posts;
    // The path is compared without its query, so a post to /login.php?password= is found as well.
    for (const testing::RecordedRequest& request : game_.server().requests())
      if (request.method == "POST" && request.path() == "/login.php") posts.push_back(request);
    return posts;
  }

  // The challenge login as the game's login page makes it in the browser.
  FormParams challenge_form() {
    std::string challenge = game_.login_challenge();
    // The response is the MD5 of the password's own MD5, a colon and the challenge, so the
    // password is never sent and its field stays empty. The order of the fields matters to the log
    // test, which takes the password from index 1 and the response from index 3.
    return {{"loginname", "Testchar"}, {"password", ""},
            {"challenge", challenge},  {"response", md5_hex(md5_hex("hunter2") + ":" + challenge)},
            {"secure", "1"},           {"loggingin", "Yup."}};
  }
};

TEST_F(LoginInterceptionTest, ThePostGoesInPlainHttpOnlyWhenTheFirstPasswordFieldIsEmpty) {
  struct Case {
    std::string target;
    FormParams form;
    bool tls;
    const char* why;
  } cases[] = {
      {"/login.php", {{"loginname", "Testchar"}, {"loggingin", "Yup."}}, true, "no password field"},
      {"/login.php",
       {{"loginname", "Testchar"}, {"password", "hunter2"}, {"loggingin", "Yup."}},
       true,
       "the password itself"},
      {"/login.php", challenge_form(), false, "the challenge's response in place of the password"},
      {"/login.php", {{"password", ""}, {"password", "hunter2"}}, false, "the first of two password fields counts"},
      {"/login.php?password=", {{"loginname", "Testchar"}}, true, "a password in the query is not looked at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ConsoleCapture console;
    // The fake keeps the posts of all rows, so the count before the call shows that this row added
    // exactly one, the last in the list.
    std::size_t before = login_posts().size();
    handle(c.target, c.form, routed_context(kOldCookie));

    std::vector<testing::RecordedRequest> posts = login_posts();
    ASSERT_EQ(posts.size(), before + 1);
    const testing::RecordedRequest& post = posts.back();
    EXPECT_EQ(post.tls, c.tls);
    // Whatever stands before the path in the recorded target is cut off; from there on it must
    // match, with its query.
    EXPECT_EQ(post.target.substr(post.target.find("/login.php")), c.target);
    // The form passes through unchanged, including a repeated password field, although only the
    // first one decides about the transport.
    EXPECT_EQ(post.body, form_encode(c.form));
    EXPECT_FALSE(post.header("Cookie")) << "the browser's cookie stays behind";
    EXPECT_TRUE(console.contains(c.tls ? "INFO: Logging in over https..." : "INFO: Logging in..."));
  }
}

TEST_F(LoginInterceptionTest, ALoginWithACookieMakesTheSessionReadyAndRedirects) {
  // The new cookie must name a session the game knows, or loading the status after the login would
  // fail.
  const std::string session = game_.open_session();
  // The two Set-Cookie headers are kept apart by others on purpose: both must be found, and their
  // place among the headers must be kept.
  game_.set_login_post_answer(ScriptedAnswer{200,
                                             {{"Set-Cookie", "PHPSESSID=" + session + "; path=/"},
                                              {"Content-Type", "text/html"},
                                              {"Location", "main.php"},
                                              {"Set-Cookie", "N2=V2; HttpOnly"}},
                                             "Welcome"});
  RefType ref = routed_context(kOldCookie);
  ConsoleCapture console;
  HttpResponse reply = handle("/login.php", FormParams{{"loginname", "Testchar"}, {"password", "hunter2"}}, ref);

  // The game said 200; the browser is sent on all the same.
  EXPECT_EQ(wire(reply), "HTTP/1.1 302 \r\nSet-Cookie: PHPSESSID=" + session +
                             "; path=/\r\nLocation: main.php\r\nSet-Cookie: N2=V2; HttpOnly\r\n"
                             "Content-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\nWelcome");
  std::vector<std::string> lines = console.lines();
  // Cookie values are blanked in the printed headers, and the old and new cookies appear only as
  // present. The Content-Length of 7 is that of the body Welcome.
  EXPECT_EQ(
      lines_starting(lines, "DEBUG: "),
      (std::vector<std::string>{
          "DEBUG: Login requested \"/login.php\", got \"/login.php\"",
          "DEBUG:   HTTP headers: [(\"Set-Cookie\",\"\"),(\"Content-Type\",\"text/html\"),(\"Location\",\"main.php\"),"
          "(\"Set-Cookie\",\"\"),(\"Connection\",\"close\"),(\"Content-Length\",\"7\")]",
          "DEBUG:   old cookie: Just",
          "DEBUG:   new cookie: Just",
      }));
  EXPECT_EQ(lines_starting(lines, "INFO: "),
            (std::vector<std::string>{"INFO: Logging in over https...", "INFO: login.php -> getting server state",
                                      "INFO: Logging in as Testchar (ascension 3)"}));

  // The status was loaded again with the new cookie, then the stored settings.
  std::vector<testing::RecordedRequest> requests = game_.server().requests();
  std::vector<std::string> afterLogin;
  bool posted = false;
  for (const testing::RecordedRequest& request : requests) {
    // The flag is set after this line, so the post itself is left out and the list begins with the
    // request after it.
    if (posted) afterLogin.push_back(request.path() + " " + request.header("Cookie").value_or("(none)"));
    posted = posted || request.method == "POST";
  }
  // Only the name and value of each Set-Cookie header go into the new cookie, joined by a
  // semicolon; attributes such as path and HttpOnly are dropped.
  const std::string newCookie = "PHPSESSID=" + session + "; N2=V2";
  // Each request carries the new cookie. One that still had the old cookie would load the state of
  // the session before the login.
  EXPECT_EQ(afterLogin, (std::vector<std::string>{"/api.php " + newCookie, "/actionbar.php " + newCookie,
                                                  "/actionbar.php " + newCookie}));
  EXPECT_TRUE(refSessionData(ref).lastApiStatus.get());
  // The name and ascension handed on for compression come from the status loaded after the login,
  // not from the form.
  EXPECT_EQ(compressions_.pop_for(60s), (std::pair<std::string, std::int64_t>{"Testchar", 3}));
}

TEST_F(LoginInterceptionTest, ANewLoginThatCannotBeUsedIsAnsweredByTheGamesStatus) {
  // Both statuses are tried because a usable login turns 200 into 302; here each must come back as
  // the game sent it.
  for (int status : {302, 200}) {
    SCOPED_TRACE(status);
    // The reply does set a cookie, but the game knows no such session, so the login fails only
    // when the status is loaded with it.
    game_.set_login_post_answer(
        ScriptedAnswer{status, {{"Set-Cookie", "PHPSESSID=nosuchsession; path=/"}, {"Location", "/main.php"}}, "body"});
    ConsoleCapture console;
    HttpResponse reply = handle("/login.php", FormParams{{"password", "hunter2"}}, routed_context(kOldCookie));
    EXPECT_EQ(wire(reply), "HTTP/1.1 " + std::to_string(status) +
                               " \r\nSet-Cookie: PHPSESSID=nosuchsession; path=/\r\nLocation: /main.php\r\n"
                               "Content-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\nbody");
    EXPECT_EQ(lines_starting(console.lines(), "ERROR: "),
              std::vector<std::string>{"ERROR: Failed to log in. Exception: Not logged in"});
  }
  // A wait of 0 ms only looks whether something is there already; it covers both rounds of the
  // loop.
  EXPECT_FALSE(compressions_.pop_for(0ms)) << "no compression after a failed login";
}

TEST_F(LoginInterceptionTest, AReplyWithoutACookieChangesNothing) {
  // Without a Set-Cookie header there is no new session to load, so the reply counts as a failed
  // login even with status 200.
  game_.set_login_post_answer(ScriptedAnswer{200, {{"Location", "/login.php?bad"}}, "Login failed."});
  RefType ref = routed_context(kOldCookie);
  ConsoleCapture console;
  HttpResponse reply = handle("/login.php", FormParams{{"password", "hunter2"}}, ref);

  // The status stays 200 and the game's text is kept, with the troubleshooting link added after
  // it.
  EXPECT_EQ(wire(reply),
            "HTTP/1.1 200 \r\nLocation: /login.php?bad\r\nContent-Type: text/html; charset=UTF-8\r\n"
            "Cache-Control: no-cache\r\n\r\nLogin failed." +
                std::string(kTroubleshootingLink));
  EXPECT_EQ(lines_starting(console.lines(), "ERROR: "),
            (std::vector<std::string>{"ERROR: No cookie from logging in!",
                                      "ERROR:   headers: [(\"Location\",\"/login.php?bad\")]",
                                      "ERROR:   url: " + game_.base_url() + "login.php"}));
  EXPECT_TRUE(refSessionData(ref).lastApiStatusResult.get()) << "the old status is kept";
  // A second status request would mean that the proxy had tried to load a session after the failed
  // login.
  EXPECT_EQ(requests_to("/api.php"), 1u) << "only the request's own status load";
  EXPECT_FALSE(compressions_.pop_for(0ms));
}

TEST_F(LoginInterceptionTest, AFailedLoginRequestIsAnErrorOfTheRequest) {
  // A port nobody listens on: the one of a server that is gone.
  int closedPort = 0;
  {
    // The server lives only in this inner block. Its port was free to bind a moment ago and is
    // closed again when the block ends, so a connection to it is refused.
    testing::FakeGameServer gone(testing::FakeGameServer::Options{.tls = true});
    closedPort = gone.tls_port();
  }
  // The form has a password, so the login goes over https, and it is the https port that has to
  // lead nowhere.
  testing::ScopedEnv nowhere("LANTERNHOP_HTTPS_PORT", std::to_string(closedPort).c_str());
  RefType ref = routed_context(kOldCookie);
  // The failure to connect leaves the handler as an exception instead of becoming a page; error_of
  // turns it into text that can be compared.
  std::string error = testing::error_of([&] { handle("/login.php", FormParams{{"password", "x"}}, ref); });
  EXPECT_NE(error, "(no error)");
  EXPECT_TRUE(refSessionData(ref).lastApiStatusResult.get()) << "the session is unchanged";
}

// A file that does not exist gives an empty string, which the waiting loop below relies on while
// the log has not been created yet.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A whole server, so that every line the request makes (the page worker's, the
// timing and download logs, the game connections') is there to be searched.
TEST_F(LoginInterceptionTest, NoPasswordHashOrCookieValueReachesTheConsoleOrTheTextLogs) {
  testing::RunningServer server(
      handler_,
      [](const Uri&, const std::optional<FormParams>&, const RefType&) -> HttpResponse {
        // No request here should reach the chat handler, so a wrongly routed one fails instead of
        // getting a plausible page.
        throw std::logic_error("no chat here");
      },
      {}, game_.base_url());
  ConsoleCapture console;
  // The hash is listed beside the password because it is all one needs to answer a challenge.
  // Values that arise during the logins are added as they appear.
  std::vector<std::string> secrets = {"hunter2", md5_hex("hunter2"), "0ld5e5510n"};
  FormParams byPassword = {{"loginname", "Testchar"}, {"password", "hunter2"}, {"loggingin", "Yup."}};
  for (const FormParams& form : {byPassword, challenge_form()}) {
    // An empty password marks the challenge form; in the other form this index would be beyond the
    // end, as it has only three fields.
    if (form[1].second.empty()) secrets.push_back(form[3].second);  // the challenge's response
    std::string body = form_encode(form);
    std::string reply = testing::TestBrowser::exchange(
        server.port(), "POST /login.php HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + std::string(kOldCookie) +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    // Besides checking the login, this makes the cutting below correct: the first equals sign of
    // the reply is the one after PHPSESSID, and the value runs from there to the first semicolon.
    ASSERT_EQ(reply.rfind("HTTP/1.1 302 \r\nSet-Cookie: PHPSESSID=", 0), 0u) << reply;
    std::size_t value = reply.find('=') + 1;
    secrets.push_back(reply.substr(value, reply.find(';') - value));
  }
  secrets.push_back("www5");  // the game's second cookie

  // One log thread writes every line in order: once the page worker's last line is
  // in, all the lines of both logins are.
  const fs::path logs = server.directory() / "logs/info";
  // The lines arrive from another thread, so the file is read again every 20 ms, for up to 60
  // seconds, until the line is there twice, once for each login.
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    std::string timing = read_file(logs / "timing-log.txt");
    // The second search begins one character after the first match, or it would find the same line
    // again.
    std::size_t first = timing.find("creating response for: /login.php");
    if (first != std::string::npos && timing.find("creating response for: /login.php", first + 1) != std::string::npos)
      break;
    std::this_thread::sleep_for(20ms);
  }
  std::string everything;
  for (const std::string& line : console.lines()) everything += line + "\n";
  for (const auto& file : fs::directory_iterator(logs)) everything += read_file(file.path());
  // Guards the search below: if the logs were empty or in another place, no secret would be found
  // and the test would pass without having checked a thing.
  ASSERT_NE(everything.find("creating response for: /login.php"), std::string::npos);
  ASSERT_NE(everything.find("Logging in as Testchar"), std::string::npos);
  // The console and all the text logs are searched as one string, and a failure names the secret
  // that got through.
  for (const std::string& secret : secrets) EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace lanternhop
