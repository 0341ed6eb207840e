#include "proxy/page_queue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/one_shot.h"
#include "support/polling.h"

namespace lanternhop {
namespace {

QueuedRequest request_for(const std::string& target) {
  QueuedRequest item;
  item.uri = parse_uri_ref(target);
  return item;
}

std::string this_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// What the server saw of each request it served, in serving order.
struct Served {
  std::mutex lock;
  std::vector<std::string> targets;
  std::vector<std::thread::id> threads;
  std::vector<std::string> names;
  std::atomic<int> atOnce{0};
  std::atomic<int> mostAtOnce{0};

  void record(const QueuedRequest& item) {
    int now = ++atOnce;
    for (int most = mostAtOnce; now > most && !mostAtOnce.compare_exchange_weak(most, now);) {
    }
    std::lock_guard guard(lock);
    targets.push_back(uri_to_string(item.uri));
    threads.push_back(std::this_thread::get_id());
    names.push_back(this_thread_name());
  }
  std::size_t count() {
    std::lock_guard guard(lock);
    return targets.size();
  }
};

TEST(PageQueueTest, ARequestThatFindsTheWorkerIdleIsServedOnTheQueuingThreadUnderTheWorkersName) {
  PageQueue queue;
  auto served = std::make_shared<Served>();
  queue.serve_with([served](QueuedRequest& item) {
    served->record(item);
    --served->atOnce;
  });
  pthread_setname_np(pthread_self(), "page-queue-test");
  queue.push(request_for("/main.php"));
  ASSERT_EQ(served->count(), 1u) << "served before push returned";
  EXPECT_EQ(served->threads[0], std::this_thread::get_id());
  EXPECT_EQ(served->names[0], kPageWorkerLabel);
  EXPECT_EQ(this_thread_name(), "page-queue-test") << "the thread's own name is back";
  EXPECT_EQ(queue.size(), 0u);
}

// While one page is served, later ones wait in order for the worker thread, one at a
// time; the thread that served the first is let go as soon as its page is done.
TEST(PageQueueTest, RequestsArrivingWhileAPageIsServedWaitInOrderForTheWorker) {
  PageQueue queue;
  auto served = std::make_shared<Served>();
  OneShot<bool> firstStarted;
  OneShot<bool> releaseFirst;
  queue.serve_with([served, firstStarted, releaseFirst](QueuedRequest& item) {
    served->record(item);
    if (item.uri.path == "/first.php") {
      firstStarted.fill(true);
      releaseFirst.wait();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    --served->atOnce;
  });

  std::thread::id firstThread;
  std::thread first([&] {
    firstThread = std::this_thread::get_id();
    queue.push(request_for("/first.php"));
  });
  firstStarted.wait();
  for (const char* target : {"/second.php", "/third.php", "/fourth.php"}) queue.push(request_for(target));
  EXPECT_EQ(queue.size(), 3u) << "queued behind the page being served, none served on the way";
  releaseFirst.fill(true);
  first.join();

  ASSERT_TRUE(testing::eventually([&] { return served->count() == 4; }));
  std::lock_guard guard(served->lock);
  EXPECT_EQ(served->targets, (std::vector<std::string>{"/first.php", "/second.php", "/third.php", "/fourth.php"}));
  EXPECT_EQ(served->mostAtOnce.load(), 1);
  EXPECT_EQ(served->threads[0], firstThread);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_NE(served->threads[i], firstThread) << served->targets[i];
    EXPECT_EQ(served->names[i], kPageWorkerLabel) << served->targets[i];
  }
}

}  // namespace
}  // namespace lanternhop
