/*
 * Checks when the thread pool reuses a thread, starts another, ends one, and which name a thread
 * carries. The tests watch a pool through its counts of created, living and idle threads. A task's
 * own effects can be seen before its thread is counted idle, so tests wait with settles before
 * they rely on reuse. Lifetimes of a minute keep threads around for a test, while delays of 20ms
 * let expiry or renaming happen as it polls.
 */
#include "foundation/thread_pool.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "foundation/labelled_thread.h"
#include "foundation/one_shot.h"
#include "support/polling.h"

namespace lanternhop {
namespace {

using namespace std::chrono_literals;

// Whether the pool's counts come to pass `done`.
bool settles(const ThreadPool& pool, const std::function<bool(ThreadPool::Counts)>& done) {
  // Each poll takes a fresh snapshot of the counts, so done sees values that belong to one call.
  return testing::eventually([&] { return done(pool.counts()); });
}

// Tasks that each wait for all the others: they all finish only when each runs on a
// thread of its own at the same time.
class Rendezvous {
 public:
  explicit Rendezvous(int parties) : shared_(std::make_shared<Shared>()) { shared_->parties = parties; }

  std::function<void()> task() const {
    // The task holds its own reference to the shared state. It may still be notifying or unlocking
    // after all_met has returned, when the Rendezvous itself can already be gone.
    return [shared = shared_] {
      std::unique_lock lock(shared->mutex);
      ++shared->arrived;
      shared->changed.notify_all();
      // The count of arrivals never goes down, so a task that wakes late still sees the meeting as
      // complete. The 20s limit frees the thread when some party never gets to run, and that task
      // then leaves met unchanged.
      if (shared->changed.wait_for(lock, 20s, [&] { return shared->arrived >= shared->parties; })) ++shared->met;
      // Wakes all_met, which waits on the same condition variable for met instead of arrived;
      // hence notify_all, since waking one waiter could pick the wrong one.
      shared->changed.notify_all();
    };
  }

  // Waits until every party has met the others; false when one gave up waiting.
  bool all_met() const {
    std::unique_lock lock(shared_->mutex);
    // Longer than the 20s a task waits, so parties that meet late can still be counted.
    shared_->changed.wait_for(lock, 30s, [&] { return shared_->met == shared_->parties; });
    return shared_->met == shared_->parties;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    int parties = 0;
    // Tasks that have started; guarded by mutex, like met.
    int arrived = 0;
    // Tasks that saw all parties arrive; it stays below parties if one timed out.
    int met = 0;
  };
  std::shared_ptr<Shared> shared_;
};

TEST(ThreadPoolTest, ReusesAnIdleThreadAndGrowsWhenEveryThreadIsBusy) {
  ThreadPool pool(1min);
  std::mutex mutex;
  std::set<std::thread::id> seen;
  for (int i = 0; i < 4; ++i) {
    pool.start("proxy:process", [&] {
      std::lock_guard lock(mutex);
      seen.insert(std::this_thread::get_id());
    });
    // Without this wait the next start could find the thread still busy and create a second one,
    // and created would no longer be 1.
    ASSERT_TRUE(settles(pool, [](ThreadPool::Counts c) { return c.idle == 1; }));
  }
  EXPECT_EQ(pool.counts().created, 1u);
  EXPECT_EQ(seen.size(), 1u);

  // One idle thread is left from the loop, so six tasks that need six threads bring created from 1
  // to 6.
  Rendezvous six(6);
  for (int i = 0; i < 6; ++i) pool.start("HTTP:mv_val", six.task());
  EXPECT_TRUE(six.all_met()) << "a task waited for another's thread";
  ASSERT_TRUE(settles(pool, [](ThreadPool::Counts c) { return c.idle == 6; }));
  EXPECT_EQ(pool.counts().created, 6u) << "the idle thread is taken, five more are started";
  EXPECT_EQ(pool.counts().threads, 6u);
}

TEST(ThreadPoolTest, IdleThreadEndsAfterItsLifetime) {
  // The short lifetime lets the thread expire during the poll, which leaves the second task
  // nothing to reuse.
  ThreadPool pool(20ms);
  pool.start("lhn:mvchattry", [] {});
  EXPECT_TRUE(settles(pool, [](ThreadPool::Counts c) { return c.threads == 0; }));
  EXPECT_EQ(pool.counts().idle, 0u);
  OneShot<bool> ran;
  pool.start("lhn:mvchattry", [ran] { ran.fill(true); });
  EXPECT_TRUE(ran.wait());
  EXPECT_EQ(pool.counts().created, 2u) << "the ended thread is not handed a task";
}

// A worker that has idled long inside its task ends its thread with it.
TEST(ThreadPoolTest, ATaskMayEndItsThreadInsteadOfLeavingItIdle) {
  // The lifetime is a minute, so a thread that disappears promptly does so because its task asked
  // for it.
  ThreadPool pool(1min);
  pool.start("lhn:dblogchan", [] { ThreadPool::end_this_thread_after_task(); });
  EXPECT_TRUE(settles(pool, [](ThreadPool::Counts c) { return c.threads == 0; }));
  EXPECT_EQ(pool.counts().idle, 0u);
  pool.start("lhn:dblogchan", [] {});
  EXPECT_TRUE(settles(pool, [](ThreadPool::Counts c) { return c.idle == 1; }));
  EXPECT_EQ(pool.counts().created, 2u) << "the next task has a thread of its own";
  pool.start("lhn:dblogchan", [] {});
  EXPECT_TRUE(settles(pool, [](ThreadPool::Counts c) { return c.idle == 1 && c.threads == 1; }));
  EXPECT_EQ(pool.counts().created, 2u) << "a thread whose task did not ask stays for reuse";
}

TEST(ThreadPoolTest, EndingIdleThreadsWaitsForThemAndLeavesBusyOnesAlone) {
  ThreadPool pool(1min);
  OneShot<bool> release;
  OneShot<bool> busyDone;
  // Stays busy until release is filled, then passes the value on, so busyDone shows that the task
  // ran to its end after end_idle_threads.
  pool.start("lhn:mvseq", [release, busyDone] { busyDone.fill(release.wait()); });
  pool.start("proxy:logresult", [] {});
  // Makes sure the second thread is idle before the call; one still finishing its task would count
  // as busy and be left alone.
  ASSERT_TRUE(settles(pool, [](ThreadPool::Counts c) { return c.idle == 1; }));
  pool.end_idle_threads();
  EXPECT_EQ(pool.counts().threads, 1u) << "the idle thread has exited when the call returns";
  release.fill(true);
  EXPECT_TRUE(busyDone.wait());
  EXPECT_TRUE(settles(pool, [](ThreadPool::Counts c) { return c.idle == 1; })) << "the busy one goes on";
}

std::string name_of(pthread_t thread) {
  // Linux thread names have at most 15 bytes and a terminating zero, so 32 is ample. The handle
  // must belong to a thread that has not ended.
  char name[32] = {};
  EXPECT_EQ(pthread_getname_np(thread, name, sizeof name), 0);
  return name;
}

TEST(ThreadPoolTest, ThreadCarriesItsTaskLabelWhileRunning) {
  struct Case {
    const char* label;
    const char* name;
    const char* why;
  };
  const Case cases[] = {
      {"proxy:process", "proxy:process", "a short label is the name"},
      {"lhn:browserconn", "lhn:browserconn", "fifteen bytes fit"},
      {"HTTP:load_api_status_to_mv", "load_api_status", "too long: the part after the prefix, cut"},
      {"delayedStoreSettings", "delayedStoreSet", "too long without a prefix: cut"},
  };
  // An idle thread goes back to the process's name, cut to the same 15 bytes as a label.
  const std::string idleName = std::string(program_invocation_short_name).substr(0, 15);
  ThreadPool pool(1min);
  for (const Case& c : cases) {
    OneShot<std::pair<std::string, pthread_t>> running;
    // The handle is passed out with the name so that the test can look at the same thread again
    // once the task is over.
    pool.start(c.label, [running] { running.fill({name_of(pthread_self()), pthread_self()}); });
    auto [name, thread] = running.wait();
    EXPECT_EQ(name, c.name) << c.why;
    ASSERT_TRUE(settles(pool, [](ThreadPool::Counts n) { return n.idle == 1; }));
    // Read without polling: the old name must be back by the time the thread is counted idle.
    EXPECT_EQ(name_of(thread), idleName) << "idle after " << c.label;
  }
  EXPECT_EQ(pool.counts().created, 1u);
}

TEST(ThreadPoolTest, ATaskGoesToTheIdleThreadThatCarriesItsNameAlready) {
  // The second argument delays the return to the process's name. At one minute, idle threads keep
  // their task names throughout this test.
  ThreadPool pool(1min, 1min);
  // Two threads at once, then both idle still named after their tasks.
  Rendezvous both(2);
  OneShot<pthread_t> mvseq, logresult;
  // The handle is stored before the task blocks in the rendezvous, which forces the two labels
  // onto two different threads.
  pool.start("lhn:mvseq", [task = both.task(), mvseq] { mvseq.fill(pthread_self()); task(); });
  pool.start("proxy:logresult", [task = both.task(), logresult] { logresult.fill(pthread_self()); task(); });
  ASSERT_TRUE(both.all_met());
  ASSERT_TRUE(settles(pool, [](ThreadPool::Counts c) { return c.idle == 2; }));
  EXPECT_EQ(name_of(mvseq.wait()), "lhn:mvseq") << "renamed before the name delay";

  // Changing labels rules out a pool that just takes the thread used last: the second round would
  // then get the mvseq thread.
  for (const char* label : {"lhn:mvseq", "proxy:logresult", "lhn:mvseq"}) {
    OneShot<std::pair<std::string, pthread_t>> running;
    pool.start(label, [running] { running.fill({name_of(pthread_self()), pthread_self()}); });
    auto [name, thread] = running.wait();
    EXPECT_EQ(name, label);
    // Waiting again on a filled OneShot gives the same value, so the handles serve for every
    // round.
    EXPECT_TRUE(pthread_equal(thread, (std::string(label) == "lhn:mvseq" ? mvseq : logresult).wait())) << label;
    ASSERT_TRUE(settles(pool, [](ThreadPool::Counts c) { return c.idle == 2; }));
  }
  EXPECT_EQ(pool.counts().created, 2u);
}

TEST(ThreadPoolTest, AnIdleThreadTakesTheProcesssNameAfterTheNameDelay) {
  const std::string idleName = std::string(program_invocation_short_name).substr(0, 15);
  ThreadPool pool(1min, 20ms);
  OneShot<pthread_t> ran;
  pool.start("lhn:dblogchan", [ran] { ran.fill(pthread_self()); });
  pthread_t thread = ran.wait();
  // The thread is renamed while it idles, with no new task to trigger it, so the name has to be
  // polled.
  EXPECT_TRUE(testing::eventually([&] { return name_of(thread) == idleName; }));
  OneShot<std::string> again;
  pool.start("lhn:dblogchan", [again] { again.fill(name_of(pthread_self())); });
  EXPECT_EQ(again.wait(), "lhn:dblogchan") << "renamed for its next task";
  EXPECT_EQ(pool.counts().created, 1u);
}

TEST(ThreadPoolTest, ForkLabelledStartsTasksThatWaitForEachOther) {
  // Some threads of the process pool may be idle from earlier tests; none may be shared.
  Rendezvous eight(8);
  // If two of the eight were put on one thread, the first would block it waiting for the second,
  // which could not begin.
  for (int i = 0; i < 8; ++i) fork_labelled("lhn:browserconn", eight.task());
  EXPECT_TRUE(eight.all_met()) << "a task waited for another's thread";
}

}  // namespace
}  // namespace lanternhop
