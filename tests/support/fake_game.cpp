// The game as the fake server plays it.
#include "support/fake_game.h"

#include <cstdlib>

#include "foundation/md5_hex.h"
#include "foundation/uri_query.h"

namespace lanternhop::testing {
namespace {

// The PHPSESSID value of the request's Cookie header.
std::optional<std::string> session_id_of(const RecordedRequest& request) {
  auto cookie = request.header("Cookie");
  if (!cookie) return std::nullopt;
  std::size_t at = cookie->find("PHPSESSID=");
  if (at == std::string::npos) return std::nullopt;
  // 10 is the length of "PHPSESSID=".
  std::size_t start = at + 10;
  // The value runs to the next ";" or, without one, to the end: find() then gives npos, and the
  // count stays larger than what is left. In "PHPSESSID=ab; x=1" the value starts at 10 and the
  // ";" is at 12, so two characters are taken.
  return cookie->substr(start, cookie->find(';', start) - start);
}

std::string reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    default: return "Status";
  }
}

// Path and query of a request target in origin form or absolute form.
std::pair<std::string, std::string> split_target(const std::string& target) {
  std::string rest = target;
  std::size_t scheme = rest.find("://");
  if (scheme != std::string::npos && scheme < rest.find('/')) {
    std::size_t path = rest.find('/', scheme + 3);
    rest = path == std::string::npos ? "/" : rest.substr(path);
  }
  std::size_t question = rest.find('?');
  if (question == std::string::npos) return {rest, ""};
  return {rest.substr(0, question), rest.substr(question + 1)};
}

// When a name is repeated, its first value stays, since emplace() does not replace an entry.
std::map<std::string, std::string> fields(const std::string& formText) {
  std::map<std::string, std::string> out;
  for (auto& [name, value] : form_decode_pairs(formText)) out.emplace(name, value);
  return out;
}

// Escapes quotes and backslashes and nothing else, so the text given must hold no control
// characters if the result is to be valid JSON.
std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// One hidden field per challenge, so an empty list gives a form without a challenge and a longer
// one a form with several.
std::string login_page_body(const std::vector<std::string>& challenges) {
  std::string body =
      "<html><head><title>The Kingdom of Loathing</title></head><body><form action=login.php method=post>\n";
  for (const auto& challenge : challenges)
    body += "<input type=hidden name=challenge value=\"" + challenge + "\">\n";
  return body +
         "<input type=text name=loginname id=loginname>\n"
         "<input type=password name=password id=password>\n"
         "<input type=submit name=loggingin value=\"Yup.\">\n"
         "</form></body></html>\n";
}

std::string html_page(const std::string& title, const std::string& body) {
  return "<html><head><title>" + title + "</title></head><body>" + body + "</body></html>";
}

// The frames name paths that browser_page() answers, so a browser that loads this page fetches the
// menu, the town and the chat from the same server.
const char* const kFramePage =
    "<html><head><title>The Kingdom of Loathing</title></head>\n"
    "<frameset id=rootset cols=\"4*,*\">\n"
    "<frameset id=mainset rows=\"50,*\">\n"
    "<frame name=menupane src=\"topmenu.php\">\n"
    "<frame name=mainpane src=\"town.php\">\n"
    "</frameset>\n"
    "<frame name=chatpane src=\"chatlaunch.php\">\n"
    "</frameset></html>\n";

// The script sends back the `last` of the previous reply, which is how newchatmessages.php knows
// that the message has been shown. A reply that does not parse is dropped and the next poll comes
// 500 ms later, as after a failed request.
const char* const kChatPane =
    "<div id=chat></div>\n"
    "<script>\n"
    "var last = 0;\n"
    "function poll() {\n"
    "  var request = new XMLHttpRequest();\n"
    "  request.open('GET', 'newchatmessages.php?lasttime=' + last);\n"
    "  request.onload = function () {\n"
    "    try {\n"
    "      var reply = JSON.parse(request.responseText);\n"
    "      reply.msgs.forEach(function (message) {\n"
    "        var line = document.createElement('div');\n"
    "        line.className = 'chatline';\n"
    "        line.textContent = message.who.name + ': ' + message.msg;\n"
    "        document.getElementById('chat').appendChild(line);\n"
    "      });\n"
    "      last = reply.last;\n"
    "    } catch (error) {}\n"
    "    setTimeout(poll, 500);\n"
    "  };\n"
    "  request.onerror = function () { setTimeout(poll, 500); };\n"
    "  request.send();\n"
    "}\n"
    "poll();\n"
    "</script>";

// Serves both as the message's id and as the `last` of each chat reply. It must be above 0, the
// value a new page starts from, or the message would never be sent.
constexpr std::int64_t kChatMessageId = 1001;

}  // namespace

FakeReply http_answer(const RecordedRequest& request, int status, const std::string& body,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  for (const auto& [name, value] : headers) raw += name + ": " + value + "\r\n";
  auto connection = request.header("Connection");
  // The connection stays open unless the client speaks HTTP/1.0 or asks for "close". The
  // comparison is exact, so "Close" does not count.
  bool one_exchange = request.version == "HTTP/1.0" || (connection && *connection == "close");
  // As the game's own server says it, so that a client that kept the connection
  // for more knows to open another.
  if (one_exchange) raw += "Connection: close\r\n";
  // The length is in bytes and is sent for an empty body as well: on a connection that stays open
  // it is what tells the client where the answer ends.
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return FakeReply::bytes(std::move(raw)).then_keep_open(!one_exchange);
}

FakeGame::FakeGame(FakeGameOptions options)
    : server_(FakeGameServer::Options{.keep_alive = true, .tls = options.tls}) {
  // There is an account from the start, the one a default FakeCharacter describes, so a test can
  // log in without adding any.
  add_account(FakeCharacter{});
  server_.set_handler([this](const RecordedRequest& request) {
    // handle() takes mutex_ itself and has released it on return, so the lock for the held paths
    // comes only afterwards. A held request has thus already had its effect on the game; just its
    // answer waits for the gate.
    FakeReply reply = handle(request);
    std::lock_guard lock(mutex_);
    auto held = heldPaths_.find(request.path());
    // A hold without a name matches any request for the path. One with a name needs a session that
    // still exists now, after handle() ran: a logout has erased its own by then and does not
    // match.
    if (held != heldPaths_.end() && (!held->second.name || session_character(request) == held->second.name))
      reply.after_gate(held->second.gate);
    return reply;
  });
}

// Stopped here, while the members that the handler uses through `this` still exist.
FakeGame::~FakeGame() { server_.stop(); }

// An account of the same name is replaced whole, its action bar and turns included.
void FakeGame::add_account(const FakeCharacter& character) {
  std::lock_guard lock(mutex_);
  accounts_[character.name] = character;
}

FakeCharacter FakeGame::character(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return accounts_.at(name);
}

// The caller holds mutex_. The counter is shared with new_challenge(), so no number is used twice.
std::string FakeGame::new_session_id() { return md5_hex("session " + std::to_string(++counter_)); }

// The caller holds mutex_. The challenge stays valid until a login post names it.
std::string FakeGame::new_challenge() {
  std::string challenge = md5_hex("challenge " + std::to_string(++counter_));
  challenges_.insert(challenge);
  return challenge;
}

// Gives a session without the login exchange. The name must be that of an account, because
// handle() looks it up with at().
std::string FakeGame::open_session(const std::string& name) {
  std::lock_guard lock(mutex_);
  std::string id = new_session_id();
  sessions_[id] = name;
  return id;
}

bool FakeGame::has_session(const std::string& sessionId) const {
  std::lock_guard lock(mutex_);
  return sessions_.count(sessionId) > 0;
}

void FakeGame::set_login_challenges(int count) {
  std::lock_guard lock(mutex_);
  loginChallenges_ = count;
}

// A challenge for a test that posts a login without loading the page first. The lock is taken here
// since new_challenge() expects it held.
std::string FakeGame::login_challenge() {
  std::lock_guard lock(mutex_);
  return new_challenge();
}

// While an answer is set, login posts get it without any check: no session is opened and no
// challenge used up. nullopt brings the real check back.
void FakeGame::set_login_post_answer(std::optional<ScriptedAnswer> answer) {
  std::lock_guard lock(mutex_);
  loginPostAnswer_ = std::move(answer);
}

void FakeGame::set_api_answer(ApiAnswer answer) {
  std::lock_guard lock(mutex_);
  apiAnswer_ = answer;
}

// Also switches the kind of answer, so no set_api_answer() call is needed; a later one with
// another kind puts the body out of use.
void FakeGame::set_api_raw_body(const std::string& body) {
  std::lock_guard lock(mutex_);
  apiAnswer_ = ApiAnswer::RawBody;
  apiRawBody_ = body;
}

void FakeGame::set_item_info(std::int64_t itemId, const std::string& json) {
  std::lock_guard lock(mutex_);
  itemInfo_[itemId] = json;
}

// The path may include a query: handle() looks for "/a.php?x=1" first and then for "/a.php", so
// one query can be redirected apart from the rest.
void FakeGame::add_redirect(const std::string& path, const std::string& location, int status,
                            std::vector<std::pair<std::string, std::string>> extraHeaders) {
  std::lock_guard lock(mutex_);
  redirects_[path] = Redirect{location, status, std::move(extraHeaders)};
}

void FakeGame::set_chat_answer(std::optional<std::string> body) {
  std::lock_guard lock(mutex_);
  chatAnswer_ = std::move(body);
}

// Needs a session to be seen, and paths that handle() answers earlier, such as /main.php, hide it.
// A page for /logout.php, in contrast, takes the place of the logout and leaves the session open.
void FakeGame::add_page(const std::string& path, const std::string& body) {
  std::lock_guard lock(mutex_);
  pages_[path] = body;
}

// A path has one hold at a time; a second call for it replaces the gate and the name.
void FakeGame::hold_answers(const std::string& path, std::size_t gate, const std::optional<std::string>& name) {
  std::lock_guard lock(mutex_);
  heldPaths_[path] = Hold{gate, name};
}

void FakeGame::serve_browser_pages(const std::string& chatMessage) {
  std::lock_guard lock(mutex_);
  browserChatMessage_ = chatMessage;
}

// An unknown name raises std::out_of_range, here and in the other lookups by at().
void FakeGame::set_actionbar(const std::string& text, const std::string& name) {
  std::lock_guard lock(mutex_);
  accounts_.at(name).actionbar = text;
}

std::string FakeGame::actionbar(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return accounts_.at(name).actionbar;
}

void FakeGame::set_actionbar_answer(ActionbarAnswer answer) {
  std::lock_guard lock(mutex_);
  actionbarAnswer_ = answer;
}

std::size_t FakeGame::actionbar_fetches() const {
  std::lock_guard lock(mutex_);
  return actionbarFetches_;
}

std::size_t FakeGame::actionbar_posts() const {
  std::lock_guard lock(mutex_);
  return actionbarPosts_;
}

// The count is a running total, so posts that arrived before the call are included.
bool FakeGame::wait_for_actionbar_posts(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return actionbarPosted_.wait_for(lock, timeout, [&] { return actionbarPosts_ >= count; });
}

// The caller holds mutex_. No cookie, no PHPSESSID in it and an id without a session all give
// nullopt.
std::optional<std::string> FakeGame::session_character(const RecordedRequest& request) const {
  std::optional<std::string> id = session_id_of(request);
  if (!id) return std::nullopt;
  auto session = sessions_.find(*id);
  if (session == sessions_.end()) return std::nullopt;
  return session->second;
}

FakeReply FakeGame::handle(const RecordedRequest& request) {
  auto [path, query_text] = split_target(request.target);
  std::map<std::string, std::string> query = fields(query_text);
  std::lock_guard lock(mutex_);

  // Redirects come before everything else, the login page and the session check included, so a
  // test can redirect any path, logged in or not.
  auto redirect = redirects_.find(query_text.empty() ? path : path + "?" + query_text);
  if (redirect == redirects_.end()) redirect = redirects_.find(path);
  if (redirect != redirects_.end()) {
    auto headers = redirect->second.headers;
    headers.emplace_back("Location", redirect->second.location);
    return http_answer(request, redirect->second.status, "", headers);
  }
  if (path == "/") return http_answer(request, 302, "", {{"Location", "/login.php"}});
  if (path == "/login.php") return request.method == "POST" ? login_post(request) : login_page(request);
  if (path == "/maint.php") return http_answer(request, 200, "The game is down for maintenance.");
  if (path == "/afterlife.php") return http_answer(request, 200, "Welcome to Valhalla.");

  // From here on a request needs a live session; without one it is sent to the login page, even
  // for a path that does not exist.
  std::optional<std::string> name = session_character(request);
  if (!name) return http_answer(request, 302, "", {{"Location", "/login.php"}});
  // A reference into the map, so changes made through it, such as a turn played, last beyond this
  // request.
  FakeCharacter& character = accounts_.at(*name);

  if (path == "/api.php") return api_answer(request, character, query);
  if (path == "/actionbar.php") return actionbar_answer(request, character, query);
  // Asked before the plain pages, so that /main.php is the frame page once browser pages are on.
  if (browserChatMessage_) {
    if (std::optional<FakeReply> page = browser_page(request, path, character, query)) return *page;
  }
  if (path == "/main.php") return http_answer(request, 200, "Main page of " + character.name);
  if (path == "/adventure.php") {
    // The new total also shows in the next status answer, which reads the same character.
    ++character.turnsPlayed;
    return http_answer(request, 200, "You adventure. Turn " + std::to_string(character.turnsPlayed));
  }
  // A scripted chat answer goes out before pwd is looked at, so it is given for a wrong one too.
  if (path == "/submitnewchat.php" && chatAnswer_) return http_answer(request, 200, *chatAnswer_);
  if (path == "/submitnewchat.php") {
    // operator[] gives an empty text for a missing field, so a request without pwd is treated like
    // one with a wrong pwd and gets an empty page.
    if (query["pwd"] != character.pwd) return http_answer(request, 200, "");
    std::string graf = query["graf"];
    // Text other than a "/whois " command is echoed. The command is 7 characters long, so "/whois
    // Bob" asks for "Bob"; the name must match an account exactly, case included.
    if (graf.rfind("/whois ", 0) != 0) return http_answer(request, 200, "<font color=blue>" + graf + "</font>");
    std::string wanted = graf.substr(7);
    auto account = accounts_.find(wanted);
    if (account == accounts_.end()) return http_answer(request, 200, "<font color=green>Unknown player " + wanted + "</font>");
    std::string id = std::to_string(account->second.playerId);
    return http_answer(request, 200,
                       "<a target=mainpane href=\"showplayer.php?who=" + id + "\"><b>" + wanted + "</b> (#" + id +
                           ")</a>, the Level 11 Seal Clubber");
  }
  if (auto page = pages_.find(path); page != pages_.end()) return http_answer(request, 200, page->second);
  if (path == "/logout.php") {
    // The game ends the session: its cookie logs nobody in any more.
    sessions_.erase(*session_id_of(request));
    return http_answer(request, 200, "You have been logged out.");
  }
  return http_answer(request, 404, "Not found: " + path);
}

// The caller holds mutex_ for these.
FakeReply FakeGame::login_page(const RecordedRequest& request) {
  std::vector<std::string> issued;
  // Each load of the page issues challenges of its own and leaves earlier ones valid.
  for (int i = 0; i < loginChallenges_; ++i) issued.push_back(new_challenge());
  return http_answer(request, 200, login_page_body(issued));
}

FakeReply FakeGame::login_post(const RecordedRequest& request) {
  if (loginPostAnswer_)
    return http_answer(request, loginPostAnswer_->status, loginPostAnswer_->body, loginPostAnswer_->headers);
  std::map<std::string, std::string> form = fields(request.body);
  auto account = accounts_.find(form["loginname"]);
  auto challenge = challenges_.find(form["challenge"]);
  // The response is md5(md5(password) + ":" + challenge) in hex, so it proves the password without
  // sending it. The two end() checks come first because the account and the challenge are
  // dereferenced after them.
  bool by_response = account != accounts_.end() && challenge != challenges_.end() &&
                     form["response"] == md5_hex(md5_hex(account->second.password) + ":" + *challenge) &&
                     form["secure"] == "1";
  // The password itself is taken only where nobody can read it on the way.
  bool by_password = request.tls && account != accounts_.end() && !form["password"].empty() &&
                     form["password"] == account->second.password;
  bool accepted = (by_response || by_password) && form["loggingin"] == "Yup.";
  // A known challenge is used up by the post whether the login succeeds or not, so sending the
  // same form again fails. It is erased only now because the response check above reads it.
  if (challenge != challenges_.end()) challenges_.erase(challenge);
  if (!accepted) return http_answer(request, 200, "Login failed. Bad password.");
  std::string id = new_session_id();
  sessions_[id] = account->first;
  // Two headers of the same name, which is why headers are a list of pairs and not a map. The
  // client has to return the PHPSESSID cookie for /main.php to know it.
  return http_answer(request, 302, "",
                     {{"Set-Cookie", "PHPSESSID=" + id + "; path=/; httponly"},
                      {"Set-Cookie", "appserver=www5; path=/"},
                      {"Location", "/main.php"}});
}

// One of the browser pages, or nullopt for any other path.
std::optional<FakeReply> FakeGame::browser_page(const RecordedRequest& request, const std::string& path,
                                 const FakeCharacter& character, const std::map<std::string, std::string>& query) {
  auto html = [&](const std::string& body) {
    return http_answer(request, 200, body, {{"Content-Type", "text/html; charset=UTF-8"}});
  };
  if (path == "/main.php") return html(kFramePage);
  if (path == "/topmenu.php")
    return html(html_page("Menu", "<a href=\"town.php\" target=mainpane>town</a> "
                                  "<a href=\"logout.php\" target=_top>log out</a>"));
  if (path == "/town.php")
    return html(html_page("Seaside Town", "<p id=welcome>Welcome to town, " + character.name + ".</p>"));
  if (path == "/chatlaunch.php") return html(html_page("Chat", kChatPane));
  if (path == "/newchatmessages.php") {
    auto lasttime = query.find("lasttime");
    // A missing or unreadable lasttime counts as 0 and brings the message. With lasttime=1001,
    // 1001 < 1001 is false, so the list is empty and `last` stays 1001.
    std::int64_t seen = lasttime == query.end() ? 0 : std::strtoll(lasttime->second.c_str(), nullptr, 10);
    std::string id = std::to_string(kChatMessageId);
    std::string messages;
    if (seen < kChatMessageId)
      messages = "{\"msg\":" + json_text(*browserChatMessage_) +
                 ",\"type\":\"public\",\"mid\":\"" + id + "\",\"who\":{\"name\":\"" + kChatSender +
                 "\",\"id\":\"424242\",\"color\":\"black\"},\"format\":\"0\",\"channel\":\"clan\","
                 "\"channelcolor\":\"green\",\"time\":\"1700000000\"}";
    return http_answer(request, 200, "{\"msgs\":[" + messages + "],\"last\":\"" + id + "\",\"delay\":500}",
                       {{"Content-Type", "application/json; charset=UTF-8"}});
  }
  return std::nullopt;
}

FakeReply FakeGame::actionbar_answer(const RecordedRequest& request, FakeCharacter& character,
                                     const std::map<std::string, std::string>& query) {
  const FakeReply down = http_answer(request, 302, "", {{"Location", "/maint.php"}});
  if (request.method == "POST") {
    std::map<std::string, std::string> form = fields(request.body);
    FakeReply reply = actionbarAnswer_ == ActionbarAnswer::StoreFails ? down : http_answer(request, 200, "{}");
    // A post with another action or a wrong pwd stores nothing but is still answered with "{}" and
    // counted, so a test should check the stored bar and not just the count.
    if (actionbarAnswer_ != ActionbarAnswer::StoreFails && form["action"] == "set" && form["pwd"] == character.pwd)
      character.actionbar = form["bar"];
    // Counted last: a test that sees the count also sees the stored bar.
    ++actionbarPosts_;
    actionbarPosted_.notify_all();
    return reply;
  }
  auto action = query.find("action");
  if (action == query.end() || action->second != "fetch") return http_answer(request, 200, "");
  // Counted before the failure is chosen, so failed fetches are included.
  ++actionbarFetches_;
  if (actionbarAnswer_ == ActionbarAnswer::FetchFails) return down;
  return http_answer(request, 200, character.actionbar);
}

FakeReply FakeGame::api_answer(const RecordedRequest& request, const FakeCharacter& character,
                               const std::map<std::string, std::string>& query) {
  auto what = query.find("what");
  // Item requests are answered before apiAnswer_ is looked at, so a scripted redirect or raw body
  // does not touch them. An id without information gets "[]".
  if (what != query.end() && what->second == "item") {
    auto id = query.find("id");
    auto info = id == query.end() ? itemInfo_.end() : itemInfo_.find(std::strtoll(id->second.c_str(), nullptr, 10));
    return http_answer(request, 200, info == itemInfo_.end() ? "[]" : info->second);
  }
  switch (apiAnswer_) {
    case ApiAnswer::RedirectToLogin: return http_answer(request, 302, "", {{"Location", "/login.php"}});
    case ApiAnswer::RedirectToMaint: return http_answer(request, 302, "", {{"Location", "/maint.php"}});
    case ApiAnswer::RedirectToAfterlife: return http_answer(request, 302, "", {{"Location", "/afterlife.php"}});
    case ApiAnswer::RawBody: return http_answer(request, 200, apiRawBody_);
    case ApiAnswer::Status: break;
  }
  return http_answer(request, 200, fake_status_json(character), {{"Content-Type", "application/json; charset=UTF-8"}});
}

std::string fake_status_json(const FakeCharacter& character) {
  std::string inventory;
  // The comma goes before each entry but the first. Counts are written without quotes: items 1 and
  // 3 with counts 2 and 4 give "1":2,"3":4.
  for (const auto& [item, count] : character.inventory)
    inventory += (inventory.empty() ? "" : ",") + json_text(item) + ":" + count;
  // Numbers of the status part are sent as JSON strings, unlike the inventory counts, so a client
  // has to accept both forms.
  return "{\"status\":{\"playerid\":" + json_text(std::to_string(character.playerId)) +
         ",\"name\":" + json_text(character.name) + ",\"ascensions\":" + json_text(std::to_string(character.ascensions)) +
         ",\"daysthisrun\":" + json_text(std::to_string(character.daysThisRun)) +
         ",\"turnsplayed\":" + json_text(std::to_string(character.turnsPlayed)) + ",\"pwd\":" + json_text(character.pwd) +
         "},\"inventory\":{" + inventory + "}}";
}

}  // namespace lanternhop::testing
