// One game session from end to end against the fake game, on both kinds of session
// connection: log in, fetch pages with the status reloaded behind them, log the page
// loads and a chat reply, store the script state from one session and load it in
// the next, and find the rows, the stored state and the HTTP-log lines written.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/chat_log_writer.h"
#include "foundation/log_channels.h"
#include "foundation/md5_hex.h"
#include "foundation/page_load_writer.h"
#include "foundation/program_version.h"
#include "foundation/session_id.h"
#include "game/api_access.h"
#include "game/challenge_login.h"
#include "game/page_fetch.h"
#include "game/state_storage.h"
#include "game/state_store.h"
#include "proxy/global_state.h"
#include "proxy/page_load_databases.h"
#include "proxy/page_load_logger.h"
#include "support/database_query.h"
#include "support/fake_game.h"
#include "support/game_context.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

using testing::read_file;
using namespace std::chrono_literals;
using testing::ConnectionKind;
using testing::TextRows;

Outcome<JsonValue> status_outcome(const FetchWaiters& waiters) {
  try {
    return Outcome<JsonValue>::success(waiters.waitStatus());
  } catch (...) {
    return Outcome<JsonValue>::failure(std::current_exception());
  }
}

// Waits until every log action queued so far has run.
void drain(const LogQueue& queue) {
  OneShot<bool> done;
  queue.push([done] { done.fill(true); });
  ASSERT_TRUE(done.wait_for(60s));
}

class SessionEndToEndTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::ScopedEnv directory_{"LANTERNHOP_DIRECTORY", dir_.str().c_str()};
  testing::ScopedEnv http10_{"LANTERNHOP_USE_HTTP10", nullptr};
  testing::ScopedEnv proxy_{"LANTERNHOP_USE_PROXY_SERVER", nullptr};
  testing::FakeGame game_;
};

TEST_F(SessionEndToEndTest, LogInFetchLogAndRecordOnBothConnectionKinds) {
  // Start-up makes the log directories before the global state opens its logs.
  std::filesystem::create_directories(dir_.path() / "logs/info");
  GlobalRefStuff global = setup_global_state(EnvironmentSettings{}, [] { return false; }, dir_.path() / "logs/info");
  LogChannels channels = setup_log_channels();
  OpenPageLoadDatabases databases;
  // The delayed state store waits on this clock, so the test decides when it runs.
  auto clock = std::make_shared<testing::ManualClock>(std::chrono::system_clock::now());
  global.clock = clock;
  game_.add_page("/inv_use.php", "You use the item.");
  game_.add_page("/newchatmessages.php",
                 R"({"msgs":[{"msg":"hello","type":"public","mid":"501","who":{"name":"Other","id":"99"},)"
                 R"("format":"0","channel":"games","time":"1386000000"}],"last":"501","delay":3000})");

  std::optional<std::string> cookie =
      login_to_game(program_version_text(), parse_uri_ref(game_.base_url()), "Testchar", md5_hex("hunter2"));
  ASSERT_TRUE(cookie);

  for (ConnectionKind kind : {ConnectionKind::KeepAlive, ConnectionKind::Http10}) {
    SCOPED_TRACE(kind == ConnectionKind::KeepAlive ? "keep-alive" : "HTTP/1.0");
    RefType ref = testing::make_game_context(game_.base_url(), cookie, kind);
    global.useSlowHttp.set(kind == ConnectionKind::Http10);
    ref.globalRefs = global;
    ref.logRefs = LogRefStuff{channels.logQueue, channels.logQueue};
    ref.otherRefs.sessionData.pageLoadLogger =
        make_page_load_logger(global, page_load_database_function(databases));
    ref.canReadState = true;

    FetchWaiters first = fetch_game_page(ref, parse_uri_ref("/main.php"), std::nullopt, true);
    EXPECT_EQ(first.waitPage().pageBody, "Main page of Testchar");
    EXPECT_EQ(get_api_info(ref).apiName(), "Testchar");

    // The first session stores a character value; the second finds it on the server.
    ensure_state_loaded(ref);
    if (kind == ConnectionKind::KeepAlive) {
      set_state_value(ref, "character", "favourite", "\"pizza\"");
      ASSERT_TRUE(clock->wait_for_sleepers(1));
      clock->advance(11s);
      ASSERT_TRUE(game_.wait_for_actionbar_posts(1, 60s));
    } else {
      EXPECT_EQ(get_state_value(ref, "character", "favourite"), "\"pizza\"");
    }

    // A GET and a POST, each recorded as the page processor records a page load.
    struct Load {
      const char* path;
      std::optional<FormParams> params;
    } loads[] = {{"/adventure.php", std::nullopt}, {"/inv_use.php", FormParams{{"which", "3"}, {"whichitem", "25"}}}};
    for (const Load& load : loads) {
      std::function<JsonValue()> statusBefore = refApiStatus(ref);
      Time requestTime = std::chrono::system_clock::now();
      StateStoreValue state = refSessionData(ref).stateStore.get();
      FetchWaiters fetched = fetch_game_page(ref, parse_uri_ref(load.path), load.params, true);
      FetchedPage page = fetched.waitPage();
      queue_pageload(ref, statusBefore, requestTime, state, parse_uri_ref(load.path), load.params, page.pageUri,
                     std::make_shared<const std::string>(page.pageBody), [fetched] { return status_outcome(fetched); }, state);
    }

    // The chat road: a chat reply on its own connection goes to the chat log.
    RefType chat = testing::make_game_context(game_.base_url(), cookie, kind);
    chat.globalRefs = global;
    chat.otherRefs.sessionData = ref.otherRefs.sessionData;
    chat.otherRefs.connection.connectionTag = "c";
    chat.logRefs = LogRefStuff{channels.discardQueue, channels.logQueue};
    FetchedPage reply =
        fetch_game_page(chat, parse_uri_ref("/newchatmessages.php?lasttime=0"), std::nullopt, false).waitPage();
    log_chat_response(chat, reply.pageBody);
  }

  // Two page loads per connection kind, in the one database of the character's run.
  auto query_pageloads = [&] {
    return testing::query_through_writer(
        [&](DatabaseAction action) {
          log_database_action(databases, "Testchar-3.ascension-log.sqlite3", std::move(action));
        },
        "SELECT requestedurl, parameters, retrievedurl, pagetext, sessionid, statusbefore IS NOT NULL, "
        "statusafter IS NOT NULL FROM pageloads ORDER BY idx");
  };
  TextRows rows = query_pageloads();
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       rows.size() < 4 && std::chrono::steady_clock::now() < deadline; rows = query_pageloads())
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(rows.size(), 4u);
  std::string base = game_.base_url();
  base.pop_back();
  std::optional<std::string> session = session_id_from_cookie(cookie);
  int posts = 0;
  for (const auto& row : rows) {
    // Each record has its own logging thread, so rows need not keep request order.
    bool post = row[0] == "/inv_use.php";
    posts += post;
    EXPECT_EQ(row[0], post ? "/inv_use.php" : "/adventure.php");
    EXPECT_EQ(row[1], post ? std::optional<std::string>(R"([("which","3"),("whichitem","25")])") : std::nullopt);
    EXPECT_EQ(row[2], base + (post ? "/inv_use.php" : "/adventure.php"));
    EXPECT_EQ(row[3]->rfind(post ? "You use the item." : "You adventure. Turn ", 0), 0u) << *row[3];
    EXPECT_EQ(row[4], session);
    EXPECT_EQ(row[5], "1") << "status before the page";
    EXPECT_EQ(row[6], "1") << "status after the page";
  }
  EXPECT_EQ(posts, 2);

  // The chat reply's message, once: the second reply repeats the message id.
  TextRows chat_rows = testing::query_through_writer(global.queueChatLogAction,
                                                     "SELECT mid, channel, playerid, msg FROM public");
  ASSERT_EQ(chat_rows.size(), 1u);
  EXPECT_EQ(chat_rows[0], (std::vector<std::optional<std::string>>{"501", "games", "99", "hello"}));

  // The state went into the game's action bar and into the local copy.
  EXPECT_NE(game_.actionbar().find("lanternhop json state"), std::string::npos);
  EXPECT_EQ(game_.actionbar_posts(), 1u);
  std::filesystem::path local_copy = dir_.path() / "state/state-1234567.json";
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       !std::filesystem::exists(local_copy) && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(read_file(local_copy).find("pizza"), std::string::npos);

  // Every game request of both kinds reached the HTTP log, chat ones tagged "c".
  drain(channels.logQueue);
  std::string http_log = read_file(dir_.path() / "logs/info/http-log.txt");
  EXPECT_NE(http_log.find(" s ["), std::string::npos);
  EXPECT_NE(http_log.find(" c ["), std::string::npos);
  EXPECT_NE(http_log.find("/inv_use.php"), std::string::npos);
  EXPECT_EQ(http_log.find(cookie->substr(cookie->find('=') + 1)), std::string::npos) << "no session cookie in clear";
}

}  // namespace
}  // namespace lanternhop
