// A one-shot result slot: empty until its first fill, which wins; later fills are
// ignored. Any number of threads may wait; all see the same value or error.
// Copies share the slot. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace lanternhop {

template <class T>
class OneShot {
  struct Shared;

 public:
  // Refers to a slot without keeping it, or its value, alive.
  class Weak {
   public:
    // Fails the slot when it is still there and empty; true when this call filled it.
    bool fail(std::exception_ptr error) const {
      std::shared_ptr<Shared> shared = shared_.lock();
      return shared && OneShot(std::move(shared)).fail(std::move(error));
    }
    // True once the slot is gone or filled.
    bool settled() const {
      std::shared_ptr<Shared> shared = shared_.lock();
      return !shared || OneShot(std::move(shared)).is_filled();
    }

   private:
    friend class OneShot;
    explicit Weak(const std::shared_ptr<Shared>& shared) : shared_(shared) {}
    std::weak_ptr<Shared> shared_;
  };

  OneShot() : shared_(std::make_shared<Shared>()) {}

  // Returns true when this call filled the slot.
  bool fill(T value) const { return put(std::move(value), nullptr); }
  bool fail(std::exception_ptr error) const { return put(std::nullopt, std::move(error)); }

  bool is_filled() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->filled;
  }

  // Waits until filled; returns the value or raises the stored error.
  T wait() const {
    std::unique_lock lock(shared_->mutex);
    shared_->filled_cv.wait(lock, [&] { return shared_->filled; });
    if (shared_->error) std::rethrow_exception(shared_->error);
    return *shared_->value;
  }

  // Waits at most `timeout`; returns nullopt when the slot is still empty then.
  template <class Rep, class Period>
  std::optional<T> wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->filled_cv.wait_for(lock, timeout, [&] { return shared_->filled; })) return std::nullopt;
    if (shared_->error) std::rethrow_exception(shared_->error);
    return *shared_->value;
  }

  // The same, until `deadline`.
  std::optional<T> wait_until(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->filled_cv.wait_until(lock, deadline, [&] { return shared_->filled; })) return std::nullopt;
    if (shared_->error) std::rethrow_exception(shared_->error);
    return *shared_->value;
  }

  bool same_slot(const OneShot& other) const { return shared_ == other.shared_; }

  Weak weak() const { return Weak(shared_); }

 private:
  explicit OneShot(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  struct Shared {
    std::mutex mutex;
    std::condition_variable filled_cv;
    bool filled = false;
    std::optional<T> value;
    std::exception_ptr error;
  };

  bool put(std::optional<T> value, std::exception_ptr error) const {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->filled) return false;
      shared_->filled = true;
      shared_->value = std::move(value);
      shared_->error = std::move(error);
    }
    shared_->filled_cv.notify_all();
    return true;
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace lanternhop
