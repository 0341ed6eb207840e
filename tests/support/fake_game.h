// The game's behaviour on a loopback FakeGameServer: accounts and sessions keyed
// by the PHPSESSID cookie, the challenge login (or, over TLS only, the login form
// with the plain password, as the game's own form posts it), the /api.php status,
// inventory and item answers, redirects of every shape, a few pages and the /whois
// chat command.
// Tests configure it; they do not imitate the game themselves. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_game_server.h"

namespace lanternhop::testing {

struct FakeCharacter {
  std::string name = "Testchar";
  std::string password = "hunter2";  // the login checks md5_hex of it
  std::int64_t playerId = 1234567;
  std::int64_t ascensions = 2;  // completed ones
  std::int64_t daysThisRun = 3;
  std::int64_t turnsPlayed = 100;
  std::string pwd = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  // Item id and count as a JSON text: the game gives either numbers or strings.
  std::vector<std::pair<std::string, std::string>> inventory = {{"1", "3"}, {"25", "\"7\""}};
  // What /actionbar.php?action=fetch answers; a POST with action=set and the right
  // pwd replaces it.
  std::string actionbar = "{\"whichpage\":0,\"pages\":[[],[],[]]}";
};

// How the fake game is started.
struct FakeGameOptions {
  // Also serve the same game over TLS on server().tls_port(), with the certificate
  // of shared_test_pki() (for "localhost" and 127.0.0.1).
  bool tls = false;
};

// An answer exactly as written: status, headers in order, body.
struct ScriptedAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// How /actionbar.php answers.
enum class ActionbarAnswer {
  Normal,
  FetchFails,  // the fetch is redirected to /maint.php
  StoreFails,  // the POST is redirected to /maint.php and stores nothing
};

// What "/api.php?what=status,..." answers.
enum class ApiAnswer {
  Status,               // the JSON object {"status": {...}, "inventory": {...}}
  RedirectToLogin,      // 302 to /login.php
  RedirectToMaint,      // 302 to /maint.php
  RedirectToAfterlife,  // 302 to /afterlife.php
  RawBody,              // 200 with the text of set_api_raw_body
};

class FakeGame {
 public:
  // Starts a keep-alive capable server with one account, FakeCharacter{}.
  explicit FakeGame(FakeGameOptions options = {});
  ~FakeGame();
  FakeGame(const FakeGame&) = delete;
  FakeGame& operator=(const FakeGame&) = delete;

  FakeGameServer& server() { return server_; }
  std::string base_url() const { return server_.url("/"); }  // "http://127.0.0.1:<port>/"

  void add_account(const FakeCharacter& character);
  FakeCharacter character(const std::string& name = "Testchar") const;
  // A session as a login would make it; returns the PHPSESSID value.
  std::string open_session(const std::string& name = "Testchar");
  // "PHPSESSID=<id>" of a new session, ready for a Cookie header.
  std::string session_cookie(const std::string& name = "Testchar") { return "PHPSESSID=" + open_session(name); }
  bool has_session(const std::string& sessionId) const;

  // How many challenge inputs the login page holds (default 1).
  void set_login_challenges(int count);
  // A challenge as the login page issues it, good for one login post.
  std::string login_challenge();
  // Replaces the answer to every POST of /login.php (nullopt: the game checks the
  // form). The game's own check accepts the challenge's response in plain HTTP or
  // over TLS, and the account's password itself only over TLS.
  void set_login_post_answer(std::optional<ScriptedAnswer> answer);
  void set_api_answer(ApiAnswer answer);
  void set_api_raw_body(const std::string& body);
  void set_item_info(std::int64_t itemId, const std::string& json);

  // Answers `path` (any method, logged in or not) with `status` and this exact
  // Location value, plus the extra headers. A key with a query ("/a.php?x=1")
  // matches that exact target and wins over a bare path.
  void add_redirect(const std::string& path, const std::string& location, int status = 302,
                    std::vector<std::pair<std::string, std::string>> extraHeaders = {});
  // Replaces every /submitnewchat.php answer by this body (nullopt: the game's own).
  void set_chat_answer(std::optional<std::string> body);
  // A page for logged-in sessions.
  void add_page(const std::string& path, const std::string& body);
  // Every answer to `path` waits until the server's gate `gate` opens (see
  // FakeGameServer::new_gate): a slow game page. With `name`, only the answers to
  // that character's sessions wait.
  void hold_answers(const std::string& path, std::size_t gate, const std::optional<std::string>& name = std::nullopt);

  // What a real browser meets when it plays: /main.php becomes the game's frame page
  // (menu, main pane, chat pane) instead of its one line of text; /topmenu.php is
  // the menu, /town.php the first main pane, /chatlaunch.php a chat pane whose
  // script polls /newchatmessages.php twice a second and shows each message as
  // "<sender>: <text>" in a div of class "chatline". The polls answer in the game's
  // JSON: `chatMessage` from kChatSender in the clan channel, once per poller (until
  // its lasttime reaches the message's id).
  void serve_browser_pages(const std::string& chatMessage);
  static constexpr const char* kChatSender = "Chatbuddy";

  void set_actionbar(const std::string& text, const std::string& name = "Testchar");
  std::string actionbar(const std::string& name = "Testchar") const;
  void set_actionbar_answer(ActionbarAnswer answer);
  // Requests to /actionbar.php so far: fetches (GET) and stores (POST, accepted or not).
  std::size_t actionbar_fetches() const;
  std::size_t actionbar_posts() const;
  // Waits until at least `count` POSTs to /actionbar.php have been answered.
  bool wait_for_actionbar_posts(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Redirect {
    std::string location;
    int status = 302;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  FakeReply handle(const RecordedRequest& request);
  FakeReply login_page(const RecordedRequest& request);
  FakeReply login_post(const RecordedRequest& request);
  std::optional<FakeReply> browser_page(const RecordedRequest& request, const std::string& path, const FakeCharacter& character,
                         const std::map<std::string, std::string>& query);
  FakeReply actionbar_answer(const RecordedRequest& request, FakeCharacter& character,
                             const std::map<std::string, std::string>& query);
  FakeReply api_answer(const RecordedRequest& request, const FakeCharacter& character,
                       const std::map<std::string, std::string>& query);
  std::optional<std::string> session_character(const RecordedRequest& request) const;
  std::string new_session_id();
  std::string new_challenge();

  mutable std::mutex mutex_;
  std::map<std::string, FakeCharacter> accounts_;
  std::map<std::string, std::string> sessions_;  // PHPSESSID -> character name
  std::set<std::string> challenges_;             // issued and not yet used
  std::optional<ScriptedAnswer> loginPostAnswer_;
  std::size_t counter_ = 0;
  int loginChallenges_ = 1;
  ApiAnswer apiAnswer_ = ApiAnswer::Status;
  std::string apiRawBody_;
  std::map<std::int64_t, std::string> itemInfo_;
  std::map<std::string, Redirect> redirects_;
  std::map<std::string, std::string> pages_;
  struct Hold {
    std::size_t gate = 0;
    std::optional<std::string> name;  // the only character held, when set
  };
  std::map<std::string, Hold> heldPaths_;
  std::optional<std::string> chatAnswer_;
  std::optional<std::string> browserChatMessage_;  // set: the browser pages are served
  ActionbarAnswer actionbarAnswer_ = ActionbarAnswer::Normal;
  std::size_t actionbarFetches_ = 0;
  std::size_t actionbarPosts_ = 0;
  mutable std::condition_variable actionbarPosted_;
  // Last: its threads call handle() and must end before the members above go.
  FakeGameServer server_;
};

// The JSON object that "/api.php?what=status,..." answers for the character.
std::string fake_status_json(const FakeCharacter& character);

// An HTTP/1.1 answer with a Content-Length; kept open unless the request asked
// for one exchange (HTTP/1.0 or "Connection: close"), which the answer's
// "Connection: close" then says.
FakeReply http_answer(const RecordedRequest& request, int status, const std::string& body,
                      const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace lanternhop::testing
