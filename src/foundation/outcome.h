// A finished operation's outcome: the error it raised or the value it gave.
#pragma once

#include <exception>
#include <optional>
#include <utility>

namespace lanternhop {

template <class T>
struct Outcome {
  std::exception_ptr error;
  std::optional<T> value;

  static Outcome success(T v) { return {nullptr, std::move(v)}; }
  static Outcome failure(std::exception_ptr e) { return {std::move(e), std::nullopt}; }
  bool ok() const { return !error; }
  // The value, or the error raised again.
  const T& get() const {
    if (error) std::rethrow_exception(error);
    return *value;
  }
};

}  // namespace lanternhop
