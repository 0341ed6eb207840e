// The bounded session table: the longest unused idle session goes first, a session
// with work stays until it is idle, and a session that goes writes the state store
// it was waiting for and lets its connections' workers end.
#include "proxy/session_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "proxy/browser_request_handler.h"
#include "support/fake_game.h"
#include "support/polling.h"
#include "support/running_server.h"
#include "support/shipped_resources.h"
#include "support/temp_dir.h"
#include "support/test_browser.h"

namespace lanternhop {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// A connection whose worker answers at once and would wait an hour for more.
std::shared_ptr<ServerConnection> answering_connection() {
  auto connection = std::make_shared<ServerConnection>();
  ServerRequestQueue::Worker worker;
  worker.label = "test:connection";
  worker.serve = [](const ServerRequest& item) { item.replySlot.fill(ServerReply{}); };
  worker.idleLimit = std::chrono::hours(1);
  connection->requests.serve_with(std::move(worker));
  return connection;
}

// What the table did, in order.
struct Events {
  std::mutex lock;
  std::vector<std::string> seen;
  void note(const std::string& event) {
    std::lock_guard guard(lock);
    seen.push_back(event);
  }
};

// A session named `name` whose drop shows: it has a pending store that notes itself
// when written (unlike a real one, it holds nothing).
ServerSessionType session_named(const std::string& name, const std::shared_ptr<Events>& events) {
  ServerSessionType session{answering_connection(), answering_connection(), Cell<Time>(), Cell<Time>(),
                            make_session_data(Time{}, nullptr)};
  session.sessionData.pendingStore.set(
      std::make_shared<const PendingStore>(PendingStore{[events, name](StoreRoute) { events->note("stored " + name); }, {}}));
  return session;
}

class SessionTableTest : public ::testing::Test {
 protected:
  // The session of `key`, held while the result lives.
  SessionTable::Found hold(const std::string& key) {
    return table_.find_or_make(key, [&] {
      events_->note("made " + key);
      return session_named(key, events_);
    });
  }
  // The session of `key`, used by a request that is over at once.
  ServerSessionType use(const std::string& key) { return hold(key).session; }
  std::vector<std::string> events() {
    std::lock_guard guard(events_->lock);
    return events_->seen;
  }

  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  SessionTable table_{2};
};

TEST_F(SessionTableTest, TheLongestUnusedSessionIsDroppedAndItsPendingStoreWrittenFirst) {
  use("a");
  use("b");
  use("a");  // b is now the longest unused
  use("c");
  EXPECT_EQ(table_.size(), 2u);
  EXPECT_EQ(events(), (std::vector<std::string>{"made a", "made b", "made c", "stored b"}))
      << "dropped, and its store written, before the request that made c goes on";

  use("a");
  use("c");
  use("b");
  EXPECT_EQ(events().back(), "stored a") << "b came back as a new session, pushing out a";
  EXPECT_EQ(events()[events().size() - 2], "made b");
}

// The bound counts idle sessions: one with a request under way stays past it, and
// goes once idle if the table is still over its bound.
TEST_F(SessionTableTest, ASessionWithWorkIsKeptPastTheBoundAndDroppedOnceIdle) {
  SessionTable::Found a = hold("a");
  SessionTable::Found b = hold("b");
  SessionTable::Found c = hold("c");
  EXPECT_EQ(table_.size(), 3u) << "each has work: none goes";

  a.work = {};
  EXPECT_EQ(table_.size(), 2u) << "over the bound, a went as its work ended";
  EXPECT_EQ(events().back(), "stored a");
  b.work = {};
  EXPECT_EQ(table_.size(), 2u) << "back at the bound: idle b stays";
}

// A state store that waits holds its session as a request does.
TEST_F(SessionTableTest, AWaitingStateStoreKeepsItsSession) {
  SessionTable::Found a = hold("a");
  // The request leaves a store that waits, as a change of the character's state does.
  const Cell<std::shared_ptr<const PendingStore>>& pending = a.session.sessionData.pendingStore;
  pending.set(std::make_shared<const PendingStore>(PendingStore{pending.get()->store, a.session.sessionData.work.hold()}));
  a.work = {};
  use("b");
  use("c");
  EXPECT_EQ(events(), (std::vector<std::string>{"made a", "made b", "made c", "stored b"}))
      << "b went rather than a, whose store waits";

  // The store ran and was let go, outside the cell's lock as the program does it.
  pending.modify([](std::shared_ptr<const PendingStore>& store) { return std::exchange(store, nullptr); }).reset();
  use("d");
  use("a");
  std::vector<std::string> seen = events();
  EXPECT_EQ(seen[seen.size() - 2], "made a") << "idle at last, a was the longest unused one";
}

TEST_F(SessionTableTest, ADroppedSessionsWorkersEndWhileAKeptOnesWait) {
  ServerSessionType dropped = use("a");
  ServerSessionType kept = use("b");
  for (const ServerSessionType* session : {&dropped, &kept}) {
    ServerRequest item;
    session->pageConnection->requests.push(item);
    ASSERT_TRUE(item.replySlot.wait_for(60s));
  }
  use("c");
  EXPECT_TRUE(eventually([&] { return !dropped.pageConnection->requests.worker_running(); }));
  EXPECT_TRUE(kept.pageConnection->requests.worker_running()) << "within its hour of idleness";
}

TEST_F(SessionTableTest, EmptyingTheTableDropsEverySession) {
  use("a");
  use("b");
  table_.clear();
  EXPECT_EQ(table_.size(), 0u);
  std::vector<std::string> seen = events();
  // Written side by side, in either order.
  std::sort(seen.begin() + 2, seen.end());
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 2, seen.end()), (std::vector<std::string>{"stored a", "stored b"}));
}

// After the table is emptied, a session whose request is still under way finishes
// it alone: the next request of its key waits until then, and only then is the
// key's new session made (and loads what the old one stored).
TEST_F(SessionTableTest, EmptyingTheTableLetsABusySessionFinishBeforeItsKeyGetsANewOne) {
  SessionTable::Found busy = hold("a");
  table_.clear();
  EXPECT_EQ(events().back(), "stored a") << "its waiting store is written at once";

  OneShot<ServerSessionType> next;
  std::thread request([&] { next.fill(use("a")); });
  EXPECT_FALSE(next.wait_for(50ms)) << "the old session still works for the key";
  busy.work = {};
  std::optional<ServerSessionType> fresh = next.wait_for(60s);
  request.join();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->pageConnection, busy.session.pageConnection);
  EXPECT_EQ(events().back(), "made a");
}

// At the program's stop a request waiting for its key's old session to go hears of
// the stop instead, and so does every later one.
TEST_F(SessionTableTest, TheStopEndsTheWaitsForASessionBeingDropped) {
  SessionTable::Found busy = hold("a");
  table_.clear();
  OneShot<bool> stopped;
  std::thread request([&] {
    try {
      use("a");
      stopped.fill(false);
    } catch (const StopRequested&) {
      stopped.fill(true);
    }
  });
  EXPECT_FALSE(stopped.wait_for(50ms)) << "it waits for the old session";
  table_.give_up_waits();
  EXPECT_EQ(stopped.wait_for(60s), std::optional<bool>(true));
  request.join();
  EXPECT_THROW(use("a"), StopRequested);
}

// A browser script that sets a character value, reads it back, or forwards the
// request to the game.
constexpr const char* kStateScript = R"(return function(request)
  local path = request.request_path
  if path == "/setstate.php" then
    set_state("character", "favourite", tojson("pizza"))
    return "setstate ok", path, "text/plain"
  end
  if path == "/getstate.php" then return tostring((get_state("character", "favourite"))), path, "text/plain" end
  local body, uri = lanternhopcore_async_submit_page(request.request_type, path, nil)()
  return body or uri, path, "text/plain"
end)";

// A player's state change waits behind a slow game page while made-up session
// cookies by the hundred pass the table's bound. Its session is kept: the change is
// stored before the logout, and the next login finds it.
TEST(SessionTableServerTest, AStateChangeUnderWayOutlastsAFloodOfNewSessions) {
  testing::FakeGame game;
  game.add_page("/slow.php", "slow page");
  const std::size_t slowAnswer = game.server().new_gate();
  game.hold_answers("/slow.php", slowAnswer);
  OneShot<bool> setStateStarted;
  OneShot<bool> floodPassed;
  RequestHandler handler = browser_request_handler(BrowserRequestCollaborators{[] {}, {}, {}});
  RequestHandler page = [=](const Uri& uri, const std::optional<FormParams>& form, const RefType& context) {
    // Held at its start until the flood has passed, so that the flood meets it under way.
    if (uri.path == "/setstate.php") {
      setStateStarted.fill(true);
      floodPassed.wait_for(60s);
    }
    return handler(uri, form, context);
  };
  RequestHandler chat = [](const Uri&, const std::optional<FormParams>&, const RefType&) { return text_reply(""); };
  testing::RunningServer server(page, chat, {}, game.base_url());
  testing::ScopedWorkingDirectory inServer(server.directory());
  testing::install_script_text(server.directory(), "browser-request.lua", kStateScript);
  testing::install_shipped_script(server.directory(), "process-page.lua");
  auto get = [](const std::string& path, const std::string& cookie) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n\r\n";
  };
  const std::string player = game.session_cookie();
  ASSERT_EQ(testing::reply_body(testing::TestBrowser::exchange(server.port(), get("/main.php", player))),
            "Main page of Testchar");

  testing::TestBrowser slow(server.port());
  slow.send(get("/slow.php", player));
  ASSERT_TRUE(eventually([&] { return game.server().requests_to("/slow.php") > 0; }));
  testing::TestBrowser setState(server.port());
  setState.send(get("/setstate.php", player));
  game.server().open_gate(slowAnswer);
  EXPECT_EQ(testing::reply_body(slow.read_to_end()), "slow page");
  ASSERT_TRUE(setStateStarted.wait_for(60s));
  for (int n = 0; n < 150; ++n)
    testing::TestBrowser::exchange(server.port(), get("/newchatmessages.php", "PHPSESSID=flood" + std::to_string(n)));
  floodPassed.fill(true);
  EXPECT_EQ(testing::reply_body(setState.read_to_end()), "setstate ok");

  EXPECT_EQ(testing::reply_body(testing::TestBrowser::exchange(server.port(), get("/logout.php", player))),
            "You have been logged out.");
  EXPECT_NE(game.actionbar().find("pizza"), std::string::npos);
  EXPECT_NE(testing::read_file(server.directory() / "state/state-1234567.json").find("pizza"), std::string::npos);
  const std::string nextLogin = game.session_cookie();
  EXPECT_EQ(testing::reply_body(testing::TestBrowser::exchange(server.port(), get("/getstate.php", nextLogin))),
            "\"pizza\"");
}

}  // namespace
}  // namespace lanternhop
