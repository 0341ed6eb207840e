// The chat road against the fake game: what processchat fetches and logs, the site
// icon, and chat-request.lua scripts that each test writes for itself.
#include "proxy/chat_road.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/chat_log_writer.h"
#include "foundation/database_access.h"
#include "foundation/sqlite_binding.h"
#include "game/browser_http.h"
#include "support/console_capture.h"
#include "support/error_of.h"
#include "support/fake_game.h"
#include "support/game_context.h"
#include "support/running_server.h"
#include "support/shipped_resources.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ConsoleCapture;
using testing::FakeReply;

// The reply as it goes on the wire.
std::string wire(const HttpResponse& response) { return response_head_text(response) + response.body; }

// One public message in the game's JSON form. Its mid, time, channel, sender id and text return as
// the columns of the expected chat-log row further down.
constexpr const char* kChatPoll =
    R"({"msgs":[{"msg":"hello","type":"public","mid":"501","who":{"name":"Other","id":"99"},)"
    R"("format":"0","channel":"games","time":"1386000000"}],"last":"501","delay":3000})";

// A chat request's context on a session of the game at `baseUrl`, whose chat-log
// actions are collected for the test to run.
class ChatContext {
 public:
  ChatContext(const std::string& baseUrl, std::optional<std::string> cookie,
              testing::ConnectionKind kind = testing::ConnectionKind::KeepAlive)
      : ref_(testing::make_game_context(baseUrl, std::move(cookie), kind)) {
    ref_.processingRefs = ProcessingRefStuff{};
    ref_.otherRefs.connection.connectionTag = "c";
    // The lambda holds a copy of the queue, and chat_rows() reads from the member; this works
    // because copies of the queue share their contents. It is set in the constructor body, where
    // queued_ already exists although it is declared after ref_.
    ref_.globalRefs.queueChatLogAction = [queued = queued_](DatabaseAction action) { queued.push(std::move(action)); };
  }
  const RefType& ref() const { return ref_; }

  // Every chat-log row the queued actions write, as "table|column|...".
  std::vector<std::string> chat_rows() const {
    // The actions run here, on a fresh in-memory database, and not when they are queued. Popping
    // empties the queue, so a second call would return only what was queued in between.
    Database db = sqlite::open(":memory:");
    for (const char* create : kChatLogTables) db_exec(db, create);
    while (auto action = queued_.pop_for(0ms)) (*action)(db);
    // Rows are grouped by table in the order listed below, not by the order in which the actions
    // were queued.
    std::vector<std::string> rows;
    for (const char* table : {"public", "private", "other", "unrecognized", "oldchat"})
      for (const ResultRow& row : db_query(db, std::string("SELECT * FROM ") + table)) {
        std::string line = table;
        // A column without text appears as "NULL", which keeps the number of fields in a line
        // constant.
        for (const ResultValue& value : row) line += "|" + value.text().value_or("NULL");
        rows.push_back(line);
      }
    return rows;
  }

 private:
  RefType ref_;
  BlockingQueue<DatabaseAction> queued_;
};

// chat-request.lua is found relative to the working directory, so these tests work
// in their own one.
class ChatScriptTest : public ::testing::Test {
 protected:
  // The old directory is read before the change, which happens once dir_ exists. The working
  // directory belongs to the whole process, so tests of this fixture cannot run side by side in
  // one process.
  ChatScriptTest() : old_cwd_(fs::current_path()) { fs::current_path(dir_.path()); }
  // The body runs before the members are destroyed, so the process has left the temporary
  // directory by the time dir_ goes away.
  ~ChatScriptTest() override { fs::current_path(old_cwd_); }

  void write_chat_script(const std::string& code) {
    testing::install_script_text(dir_.path(), "chat-request.lua", code);
  }

  fs::path old_cwd_;
  testing::TempDir dir_;
  testing::FakeGame game_;
};

// In the script the submit call returns a function, and the second pair of parentheses calls it to
// get text and URL. The row at the end shows that a fetch made from Lua is logged like a direct
// one.
TEST_F(ChatScriptTest, AChatPollThroughTheScriptIsAnsweredAndLogged) {
  game_.add_page("/newchatmessages.php", kChatPoll);
  write_chat_script(
      "return function(request)\n"
      "  local text, url = lanternhopcore_async_submit_page('GET', request.request_path,\n"
      "    {{key = 'lasttime', value = '0'}})()\n"
      "  return text, url, 'application/json; charset=UTF-8'\n"
      "end");
  ChatContext chat(game_.base_url(), game_.session_cookie());
  HttpResponse reply = handleChatRequest(parse_uri_ref("/newchatmessages.php?lasttime=0"), std::nullopt, chat.ref());
  EXPECT_EQ(wire(reply),
            "HTTP/1.1 200 \r\nContent-Type: application/json; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n" +
                std::string(kChatPoll));
  EXPECT_EQ(chat.chat_rows().size(), 1u);
}

// Unlike the page handler, a failing chat script gives an empty reply without a content type, and
// its message goes to the console only.
TEST_F(ChatScriptTest, TheScriptsThreeResultsOrItsFailureMakeTheReply) {
  struct Case {
    const char* script;
    const char* target;
    std::optional<FormParams> form;
    std::string reply;
    std::string warning;  // the start of the WARNING line; "" for none
    const char* why;
  } cases[] = {
      {"return function(request) return request.raw_input_params, 'not a uri at all', 'text/javascript' end",
       "/submitnewchat.php?a=1", FormParams{{"b", "2"}},
       "HTTP/1.1 200 \r\nContent-Type: text/javascript\r\nCache-Control: no-cache\r\n\r\n"
       R"([("a","1"),("b","2")])",
       "", "query then form; the URI is never used"},
      {"return function(request) error('say \"hi\"', 0) end", "/newchatmessages.php", std::nullopt,
       "HTTP/1.1 200 \r\nCache-Control: no-cache\r\n\r\n",
       R"(WARNING: chat error: "error running code (scripts/lanternhop-internal/chat-request.lua):\nsay \"hi\"")"
       "\n",
       "a Lua error: the quoted message, then the traceback"},
      {"return function(request) return 'a', 'b', 'c', 'd' end", "/newchatmessages.php", std::nullopt,
       "HTTP/1.1 200 \r\nCache-Control: no-cache\r\n\r\n",
       R"(WARNING: chat error: "Lua chat request call error, return values = )"
       R"([Just \"a\",Just \"b\",Just \"c\",Just \"d\"]")"
       "\n",
       "four values: the kind's failure, with an empty traceback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    write_chat_script(c.script);
    // A new session each time, so that the script is read afresh.
    ChatContext chat(game_.base_url(), game_.session_cookie());
    // Created after the context, so that only output from the request itself is captured.
    ConsoleCapture console;
    EXPECT_EQ(wire(handleChatRequest(parse_uri_ref(c.target), c.form, chat.ref())), c.reply);
    std::vector<std::string> warnings;
    for (const std::string& line : console.lines())
      if (line.rfind("WARNING: chat error", 0) == 0) warnings.push_back(line);
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      // Only the start is compared, because what follows the message, such as the traceback, is
      // not fixed by this test.
      EXPECT_EQ(warnings[0].substr(0, c.warning.size()), c.warning);
    }
  }
}

// The message crosses the script and the connection in both directions: percent-encoded in the
// target the game receives, and as raw bytes in the reply that comes back.
TEST_F(ChatScriptTest, AChatMessageReachesTheGameByteForByteThroughTheShippedScript) {
  testing::install_shipped_script(dir_.path(), "chat-request.lua");
  const std::string pwd = game_.character().pwd;
  struct Case {
    std::string query;
    std::optional<FormParams> form;
    // Form fields are expected in the query as well: graf from the form arrives as "&graf=caf%E9"
    // behind the pwd, with the Latin-1 byte kept as it is and not turned into UTF-8.
    std::string sent;  // the game's target from its path on
    std::string graf;  // the message as the game read it
    const char* why;
  } cases[] = {
      {"?playerid=1234567&pwd=" + pwd + "&graf=caf%C3%A9%20%E2%9C%93&j=1", std::nullopt,
       "/submitnewchat.php?playerid=1234567&pwd=" + pwd + "&graf=caf%C3%A9%20%E2%9C%93&j=1",
       "caf\xC3\xA9 \xE2\x9C\x93", "UTF-8 in the query"},
      {"?pwd=" + pwd, FormParams{{"graf", "caf\xE9"}}, "/submitnewchat.php?pwd=" + pwd + "&graf=caf%E9",
       "caf\xE9", "Latin-1 in the form"},
  };
  for (testing::ConnectionKind kind : {testing::ConnectionKind::KeepAlive, testing::ConnectionKind::Http10}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.why) + (kind == testing::ConnectionKind::KeepAlive ? ", keep-alive" : ", HTTP/1.0"));
      ChatContext chat(game_.base_url(), game_.session_cookie(), kind);
      // The fake game is shared by all the cases, so the growth of its request list is what
      // counts: exactly one more for each message.
      const std::size_t earlier = game_.server().requests().size();
      HttpResponse reply = handleChatRequest(parse_uri_ref("/submitnewchat.php" + c.query), c.form, chat.ref());
      EXPECT_EQ(reply.body, "<font color=blue>" + c.graf + "</font>") << "the game's reply comes back unchanged";
      std::vector<testing::RecordedRequest> requests = game_.server().requests();
      ASSERT_EQ(requests.size(), earlier + 1);
      // Cuts off whatever stands before the path, so the same text is expected over keep-alive and
      // HTTP/1.0.
      EXPECT_EQ(requests.back().target.substr(requests.back().target.find("/submitnewchat.php")), c.sent);
    }
  }
}

TEST_F(ChatScriptTest, AFailedChatPostShowsNoPwdOnTheConsole) {
  testing::install_shipped_script(dir_.path(), "chat-request.lua");
  // The game sends the post back to itself with the message unencoded, a
  // location that cannot be followed, so the post fails with that location.
  testing::FakeGameServer game;
  game.set_handler([](const testing::RecordedRequest& request) {
    std::string target = request.target.substr(request.target.find("/submitnewchat.php"));
    // The cut at "&graf=" keeps playerid and pwd in the location, so the text of the failure would
    // carry the pwd if nothing removed it.
    return FakeReply::bytes("HTTP/1.1 302 Found\r\nLocation: " + target.substr(0, target.find("&graf=")) +
                            "&graf=<b>hi</b>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  const std::string pwd = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  ChatContext chat(game.url("/"), "PHPSESSID=abc");
  ConsoleCapture console;
  Uri post = parse_uri_ref("/submitnewchat.php?playerid=1&pwd=" + pwd + "&graf=hi");
  HttpResponse reply = handleChatRequest(post, std::nullopt, chat.ref());
  EXPECT_EQ(reply.body, "") << "the failure's empty reply";
  // Without this the loop below would also pass on an empty console and prove nothing.
  ASSERT_TRUE(console.contains("lua-call error!")) << "the failure was printed";
  for (const std::string& line : console.lines()) EXPECT_EQ(line.find(pwd), std::string::npos) << line;
}

// What decides is both the path asked for and where the fetch ends. All three cases end with
// status 200, so a status check alone could not tell the login page from a chat reply.
TEST(ChatRoadTest, ChatRepliesGoToTheChatLogOnlyFromAChatPath) {
  testing::FakeGame game;
  game.add_page("/newchatmessages.php", kChatPoll);
  const std::string pwd = game.character().pwd;
  struct Case {
    const char* target;
    bool loggedIn;
    const char* finalPath;
    std::vector<std::string> rows;
    const char* why;
  } cases[] = {
      {"/newchatmessages.php?lasttime=0",
       true,
       "/newchatmessages.php",
       {R"(public|501|1386000000|games|99|hello|{"msg":"hello","type":"public","mid":"501",)"
        R"("who":{"name":"Other","id":"99"},"format":"0","channel":"games","time":"1386000000"})"},
       "a chat poll"},
      {"/newchatmessages.php?lasttime=0", false, "/login.php", {}, "a lost session ends on the login page"},
      {"/main.php", true, "/main.php", {}, "a bot script's page request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ChatContext chat(game.base_url(), c.loggedIn ? game.session_cookie() : "PHPSESSID=nosuchsession");
    // The first call starts the fetch and returns a function; calling that one waits for the
    // result.
    std::shared_ptr<ProcessedResult> result = processchat(chat.ref(), parse_uri_ref(c.target), std::nullopt)();
    ASSERT_TRUE(result->ok());
    EXPECT_EQ(result->uri.path, c.finalPath);
    EXPECT_EQ(result->status, 200);
    // The columns end with the message's own JSON, so the row keeps fields such as format that
    // have no column of their own.
    EXPECT_EQ(chat.chat_rows(), c.rows);
  }
}

TEST(ChatRoadTest, ProcesschatNeitherReloadsNorTouchesTheApiStatus) {
  testing::FakeGame game;
  ChatContext chat(game.base_url(), game.session_cookie());
  // Taken before the request, so that the checks afterwards can tell whether the session's slot
  // was replaced or filled.
  OneShot<JsonValue> slot = refSessionData(chat.ref()).apiStatusSlot.get();
  std::shared_ptr<ProcessedResult> result =
      processchat(chat.ref(), parse_uri_ref("/submitnewchat.php?graf=hi&pwd=" + game.character().pwd), std::nullopt)();
  EXPECT_EQ(result->page, "<font color=blue>hi</font>");
  EXPECT_TRUE(refSessionData(chat.ref()).apiStatusSlot.get().same_slot(slot));
  EXPECT_FALSE(slot.is_filled());
  EXPECT_EQ(game.server().requests().size(), 1u) << "no /api.php request behind it";
  // The reply is HTML and not the JSON of a poll, so it is stored whole in oldchat.
  EXPECT_EQ(chat.chat_rows(), std::vector<std::string>{"oldchat|1|<font color=blue>hi</font>"});
}

TEST(ChatRoadTest, AFailedFetchGivesTheBoxSilentlyAndTheIconRaises) {
  testing::FakeGameServer game;
  game.set_handler([](const testing::RecordedRequest&) { return FakeReply::close_without_answer(); });
  ChatContext chat(game.url("/"), "PHPSESSID=abc");

  ConsoleCapture console;
  std::shared_ptr<ProcessedResult> result =
      processchat(chat.ref(), parse_uri_ref("/newchatmessages.php"), std::nullopt)();
  EXPECT_FALSE(result->ok());
  // The comparison stops where the exception's own text begins, since that wording depends on the
  // network library and the platform.
  const std::string box =
      "<pre style=\"color: red\">processchat exception: Network connection error while loading "
      "/newchatmessages.php (exception: ";
  EXPECT_EQ(result->page.substr(0, box.size()), box);
  EXPECT_TRUE(result->page.ends_with("</pre>{ Lanternhop page processing. }")) << result->page;
  EXPECT_EQ(uri_to_string(result->uri), "/error");
  EXPECT_TRUE(result->headers.empty());
  // The game never answered, so this status is made up by processchat, as is the "/error" address.
  EXPECT_EQ(result->status, 500);
  // The failure is reported through the result alone; a console line as well would tell of it
  // twice.
  for (const std::string& line : console.lines()) EXPECT_EQ(line.find("processchat"), std::string::npos) << line;
  EXPECT_TRUE(chat.chat_rows().empty());

  // The same dead connection has a different outcome for the icon: an exception leaves the
  // handler, with no error box and no empty reply.
  EXPECT_EQ(testing::error_of([&] { handleChatRequest(parse_uri_ref("/favicon.ico"), std::nullopt, chat.ref()); }),
            "Internal error: Error loading /favicon.ico");
}

TEST(ChatRoadTest, TheSiteIconPassesThroughAsHtmlWhateverTheGameSays) {
  testing::FakeGameServer game;
  // The explicit length is needed because the first byte is zero; without it the string would end
  // there and be empty.
  const std::string icon("\0\1\2\3", 4);
  game.set_handler([icon](const testing::RecordedRequest&) {
    return FakeReply::bytes(
        "HTTP/1.1 203 Non-Authoritative\r\nContent-Type: image/x-icon\r\nX-Game: 1\r\nContent-Length: 4\r\n\r\n" +
        icon);
  });
  ChatContext chat(game.url("/"), "PHPSESSID=abc");
  HttpResponse reply = handleChatRequest(parse_uri_ref("/favicon.ico"), std::nullopt, chat.ref());
  // Only the body survives: status 203 becomes 200, X-Game is dropped, and image/x-icon gives way
  // to text/html. The zero byte in front also shows that the body is not treated as a C string.
  EXPECT_EQ(wire(reply),
            "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n" + icon);
  ASSERT_EQ(game.requests().size(), 1u);
  EXPECT_EQ(game.requests()[0].path(), "/favicon.ico");
}

TEST(ChatRoadTest, TheServerAnswersTheSiteIconThroughTheChatHandler) {
  testing::RunningServer server(
      [](const Uri&, const std::optional<FormParams>&, const RefType&) -> HttpResponse {
        // Throwing here makes a request on the wrong road visible, so the expected reply can only
        // have come from the chat handler.
        throw std::logic_error("the icon took the page road");
      },
      handleChatRequest);
  EXPECT_EQ(server.get("/favicon.ico"),
            "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\nok");
}

}  // namespace
}  // namespace lanternhop
