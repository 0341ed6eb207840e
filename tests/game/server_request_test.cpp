// A session connection's queue and the worker that serves it only while there is
// work: started by an item, ended by idleness or retirement, started again by the
// next item, and never leaving an item behind when it cannot start.
#include "game/server_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>
#include <system_error>

#include "foundation/labelled_thread.h"
#include "support/error_of.h"
#include "support/polling.h"

namespace lanternhop {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Counts the worker's starts and fails those the test asks to fail.
struct Starts {
  std::atomic<int> made{0};
  std::atomic<int> toFail{0};
};

ServerRequestQueue::Worker answering_worker(const std::shared_ptr<Starts>& starts, std::chrono::milliseconds idle) {
  ServerRequestQueue::Worker worker;
  worker.label = "test:worker";
  worker.serve = [](const ServerRequest& item) {
    item.replySlot.fill(ServerReply{item.requestUri, "served " + uri_to_string(item.requestUri), {}, 200, {}});
  };
  worker.idleLimit = idle;
  worker.startThread = [starts](const std::string& label, std::function<void()> action) {
    if (starts->toFail > 0) {
      --starts->toFail;
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    ++starts->made;
    fork_labelled(label, std::move(action));
  };
  return worker;
}

ServerRequest item(const std::string& path) {
  ServerRequest request;
  request.requestUri = parse_uri_ref(path);
  return request;
}

std::string answer(const ServerRequest& request) {
  std::optional<ServerReply> reply = request.replySlot.wait_for(60s);
  return reply ? reply->replyBody : "no answer";
}

TEST(ServerRequestQueueTest, AnIdleWorkerEndsAndTheNextItemStartsItAgain) {
  auto starts = std::make_shared<Starts>();
  ServerRequestQueue queue;
  queue.serve_with(answering_worker(starts, 0ms));
  EXPECT_FALSE(queue.worker_running()) << "no item, no thread";

  ServerRequest first = item("/1");
  queue.push(first);
  EXPECT_EQ(answer(first), "served /1");
  EXPECT_TRUE(eventually([&] { return !queue.worker_running(); }));

  ServerRequest second = item("/2");
  queue.push(second);
  EXPECT_EQ(answer(second), "served /2");
  EXPECT_EQ(starts->made, 2);
}

TEST(ServerRequestQueueTest, RetiringEndsAWaitingWorkerAndLaterItemsAreStillServed) {
  auto starts = std::make_shared<Starts>();
  ServerRequestQueue queue;
  queue.serve_with(answering_worker(starts, std::chrono::hours(1)));
  ServerRequest first = item("/1");
  queue.push(first);
  EXPECT_EQ(answer(first), "served /1");
  EXPECT_TRUE(queue.worker_running()) << "waits for more within its idle limit";

  queue.retire();
  EXPECT_TRUE(eventually([&] { return !queue.worker_running(); }));
  ServerRequest late = item("/late");
  queue.push(late);
  EXPECT_EQ(answer(late), "served /late");
  EXPECT_TRUE(eventually([&] { return !queue.worker_running(); }));
}

TEST(ServerRequestQueueTest, AWorkerThatCannotStartLeavesNoItemBehind) {
  auto starts = std::make_shared<Starts>();
  starts->toFail = 1;
  ServerRequestQueue queue;
  queue.serve_with(answering_worker(starts, 0ms));

  ServerRequest refused = item("/refused");
  EXPECT_EQ(testing::error_of([&] { queue.push(refused); }), "Resource temporarily unavailable");
  EXPECT_EQ(queue.size(), 0u) << "the requester was told; the item must never be sent behind its back";
  EXPECT_FALSE(queue.worker_running());

  ServerRequest next = item("/next");
  queue.push(next);
  EXPECT_EQ(answer(next), "served /next");
  EXPECT_FALSE(refused.replySlot.is_filled());
}

// serveNow takes an item on the requester's thread only while the worker idles with
// nothing queued; what it declines, and whatever arrives during its turn, the worker
// serves after it, in queue order.
TEST(ServerRequestQueueTest, ServeNowTakesAnItemOnlyWhenTheWorkerIdlesAndTheOrderHolds) {
  auto starts = std::make_shared<Starts>();
  ServerRequestQueue::Worker worker = answering_worker(starts, std::chrono::hours(1));
  std::mutex lock;
  std::vector<std::string> order;  // path and where it was served
  std::promise<void> turnEntered;
  std::promise<void> turnMayEnd;
  std::shared_future<void> mayEnd = turnMayEnd.get_future().share();
  std::vector<std::thread::id> servedOn;  // of the items serveNow served
  auto serve = worker.serve;
  worker.serve = [&, serve](ServerRequest& item) {
    {
      std::lock_guard guard(lock);
      order.push_back(uri_to_string(item.requestUri) + " worker");
    }
    serve(item);
  };
  worker.serveNow = [&, serve](ServerRequest& item) {
    const std::string path = uri_to_string(item.requestUri);
    if (path == "/declined") return false;
    if (path == "/slow") {
      turnEntered.set_value();
      mayEnd.wait();
    }
    {
      std::lock_guard guard(lock);
      order.push_back(path + " now");
      servedOn.push_back(std::this_thread::get_id());
    }
    serve(item);
    return true;
  };
  ServerRequestQueue queue;
  queue.serve_with(worker);

  ServerRequest first = item("/first");
  queue.push(first);
  EXPECT_EQ(answer(first), "served /first") << "no worker runs yet: the first item starts it";
  auto lastServed = [&] {
    std::lock_guard guard(lock);
    return order.back();
  };
  // Once the worker has let go of its item it idles, and the next item is the
  // requester's own; what was recorded until then is forgotten.
  auto servedNowOnceIdle = [&] {
    bool now = eventually([&] {
      ServerRequest next = item("/now");
      queue.push(next);
      return answer(next) == "served /now" && lastServed() == "/now now";
    });
    std::lock_guard guard(lock);
    order.clear();
    servedOn.clear();
    return now;
  };
  EXPECT_TRUE(servedNowOnceIdle());
  ServerRequest declined = item("/declined");
  queue.push(declined);
  EXPECT_EQ(answer(declined), "served /declined");
  EXPECT_EQ(lastServed(), "/declined worker");
  EXPECT_TRUE(servedNowOnceIdle());

  ServerRequest slow = item("/slow");
  std::thread other([&] { queue.push(slow); });
  const std::thread::id otherId = other.get_id();
  turnEntered.get_future().wait();
  ServerRequest behind = item("/behind");
  queue.push(behind);
  EXPECT_FALSE(behind.replySlot.wait_for(50ms)) << "the turn is the slow item's until it ends";
  turnMayEnd.set_value();
  other.join();
  EXPECT_EQ(answer(behind), "served /behind");

  std::lock_guard guard(lock);
  EXPECT_EQ(order, (std::vector<std::string>{"/slow now", "/behind worker"}));
  EXPECT_EQ(servedOn, (std::vector<std::thread::id>{otherId})) << "on the thread that pushed it";
}

// A requester's turn that outlasts the idle limit ends without waking the worker
// (nothing was queued meanwhile); the worker still ends for idleness once the turn
// is over, instead of waiting for an item that may never come.
TEST(ServerRequestQueueTest, AWorkerIdleThroughARequestersLongTurnStillEnds) {
  auto starts = std::make_shared<Starts>();
  ServerRequestQueue::Worker worker = answering_worker(starts, 100ms);
  auto released = std::make_shared<std::atomic<int>>(0);
  worker.release = [released] {
    ++*released;
    return true;
  };
  auto servedNow = std::make_shared<std::atomic<bool>>(false);
  worker.serveNow = [servedNow, serve = worker.serve](ServerRequest& item) {
    std::this_thread::sleep_for(300ms);
    serve(item);
    *servedNow = true;
    return true;
  };
  ServerRequestQueue queue;
  queue.serve_with(worker);

  // An item that finds the worker busy or not running is the worker's; push until
  // one is the requester's own.
  ASSERT_TRUE(eventually([&] {
    ServerRequest next = item("/next");
    queue.push(next);
    return answer(next) == "served /next" && *servedNow;
  }));
  EXPECT_TRUE(eventually([&] { return !queue.worker_running(); }));
  EXPECT_GE(*released, 1);
}

}  // namespace
}  // namespace lanternhop
