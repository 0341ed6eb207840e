// A mutable cell: one value read and replaced whole, behind a lock.
// Copies of a Cell handle share the same value. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace lanternhop {

template <class T>
class Cell {
 public:
  explicit Cell(T initial = T{}) : shared_(std::make_shared<Shared>(std::move(initial))) {}

  T get() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }

  void set(T value) const {
    std::lock_guard lock(shared_->mutex);
    shared_->value = std::move(value);
  }

  // Replaces the value by f(old) in one atomic step and returns what f returned as
  // the new value; f runs under the cell's lock, so it must not touch this cell.
  template <class F>
  T update(F&& f) const {
    std::lock_guard lock(shared_->mutex);
    shared_->value = f(shared_->value);
    return shared_->value;
  }

  // Runs f on the value under the lock; f may change it in place and its result
  // is returned. For read-modify-write steps that yield something besides the value.
  template <class F>
  auto modify(F&& f) const {
    std::lock_guard lock(shared_->mutex);
    return f(shared_->value);
  }

  bool same_cell(const Cell& other) const { return shared_ == other.shared_; }

 private:
  struct Shared {
    explicit Shared(T v) : value(std::move(v)) {}
    mutable std::mutex mutex;
    T value;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace lanternhop
