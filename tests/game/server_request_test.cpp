// A session connection's queue and the worker that serves it only while there is
// work: started by an item, ended by idleness or retirement, started again by the
// next item, and never leaving an item behind when it cannot start.
#include "game/server_request.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace lanternhop
