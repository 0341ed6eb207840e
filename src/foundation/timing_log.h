// Wrappers that run an action under a label: log_timing times it into
// timing-log.txt, log_http only announces an escaping error, log_timing_disabled
// does nothing of its own. Each returns the action's result and passes every
// error on unchanged.
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "foundation/request_context.h"

namespace lanternhop {

namespace timing_detail {

// One timed section: opening reads the start time and the process-wide depth and
// raises the depth; the depth is lowered exactly once, by `finish`, `fail` or the
// destructor, whichever comes first.
class TimedSection {
 public:
  TimedSection(const RefType& ref, std::string label);
  ~TimedSection();
  TimedSection(const TimedSection&) = delete;
  TimedSection& operator=(const TimedSection&) = delete;

  // Lowers the depth, reads the end time and queues the timing line.
  void finish();
  // Prints "log:" + label + " exception: " + the error's text, then lowers the depth.
  void fail(std::exception_ptr error);

 private:
  void close();
  const RefType& ref_;
  std::string label_;
  Time start_;
  std::int64_t depth_;
  bool open_ = true;
};

// Prints "log_http:" + label + " exception: " + the error's text.
void announce_http_failure(const std::string& label, std::exception_ptr error);

}  // namespace timing_detail

// Runs the action as a timed section. On success queues on the context's
// requestLogQueue the timing-log.txt line
// "  [<end time, 35 wide> <one ':' per open section>] <label> (<ms, 7 wide>ms)".
// On an error prints "log:" + label + " exception: " + its text on standard output,
// queues nothing and raises the same error. The depth is restored on every path.
template <class F>
auto log_timing(const RefType& ref, const std::string& label, F&& action) -> decltype(action()) {
  timing_detail::TimedSection section(ref, label);
  try {
    if constexpr (std::is_void_v<decltype(action())>) {
      action();
      section.finish();
    } else {
      decltype(action()) result = action();
      section.finish();
      return result;
    }
  } catch (...) {
    section.fail(std::current_exception());
    throw;
  }
}

// Runs the action; an escaping error is printed as "log_http:" + label +
// " exception: " + its text and raised again. The context is not used.
template <class F>
auto log_http(const RefType& /*ref*/, const std::string& label, F&& action) -> decltype(action()) {
  try {
    return action();
  } catch (...) {
    timing_detail::announce_http_failure(label, std::current_exception());
    throw;
  }
}

// Runs the action and nothing else: no clock, no depth change, no output.
template <class F>
auto log_timing_disabled(const RefType& /*ref*/, const std::string& /*label*/, F&& action) -> decltype(action()) {
  return action();
}

}  // namespace lanternhop
