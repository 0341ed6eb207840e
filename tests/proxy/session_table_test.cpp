// The bounded session table: the longest unused session goes first, and a session
// that goes writes the state store it was waiting for and lets its connections'
// workers end.
#include "proxy/session_table.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "support/polling.h"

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

// A session named `name` whose pending store notes itself.
ServerSessionType session_named(const std::string& name, const std::shared_ptr<Events>& events) {
  ServerSessionType session{answering_connection(), answering_connection(), Cell<Time>(), Cell<Time>(),
                            make_session_data(Time{}, nullptr)};
  session.sessionData.pendingStore.set(
      std::make_shared<const std::function<void()>>([events, name] { events->note("stored " + name); }));
  return session;
}

class SessionTableTest : public ::testing::Test {
 protected:
  ServerSessionType use(const std::string& key) {
    return table_.find_or_make(key, [&] {
      events_->note("made " + key);
      return session_named(key, events_);
    });
  }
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
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 2, seen.end()), (std::vector<std::string>{"stored a", "stored b"}));
}

}  // namespace
}  // namespace lanternhop
