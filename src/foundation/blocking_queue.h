// An unbounded first-in first-out queue: any number of writers, which never block,
// and readers that wait while it is empty. Copies share the queue. Thread-safe.
// A writer wakes a reader only when one is waiting; a reader that takes everything at
// once (drain) pays one wake-up for a whole burst.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace lanternhop {

template <class T>
class BlockingQueue {
 public:
  BlockingQueue() : shared_(std::make_shared<Shared>()) {}

  void push(T item) const {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->items.push_back(std::move(item));
    }
    shared_->nonempty_cv.notify_one();
  }

  T pop() const {
    std::unique_lock lock(shared_->mutex);
    shared_->nonempty_cv.wait(lock, [&] { return !shared_->items.empty(); });
    T item = std::move(shared_->items.front());
    shared_->items.pop_front();
    return item;
  }

  // Waits while the queue is empty, then takes every item in it, oldest first.
  std::deque<T> drain() const {
    std::deque<T> items;
    std::unique_lock lock(shared_->mutex);
    shared_->nonempty_cv.wait(lock, [&] { return !shared_->items.empty(); });
    items.swap(shared_->items);
    return items;
  }

  template <class Rep, class Period>
  std::optional<T> pop_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->nonempty_cv.wait_for(lock, timeout, [&] { return !shared_->items.empty(); }))
      return std::nullopt;
    T item = std::move(shared_->items.front());
    shared_->items.pop_front();
    return item;
  }

  std::size_t size() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->items.size();
  }

  bool same_queue(const BlockingQueue& other) const { return shared_ == other.shared_; }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable nonempty_cv;
    std::deque<T> items;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace lanternhop
