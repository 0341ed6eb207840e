/*
 * Routes the console's two sinks into two process-wide lists, which the ConsoleCapture methods
 * copy, search or wait on. The lists, their mutex and the condition variable belong to the file
 * and not to the object, because the sinks are plain functions without an object to reach.
 * Captured lines therefore outlast a capture and are dropped when the next one begins.
 */
#include "support/console_capture.h"

#include <algorithm>
#include <cstdint>
#include <condition_variable>
#include <mutex>

#include "foundation/console_log.h"

namespace lanternhop::testing {
namespace {

// Never destroyed: detached threads may still print while the process exits.
std::mutex& capture_mutex = *new std::mutex;
std::condition_variable& capture_cv = *new std::condition_variable;
std::vector<std::string>& captured = *new std::vector<std::string>;
std::vector<std::string>& captured_errors = *new std::vector<std::string>;

void capture_sink(const std::string& line) {
  std::lock_guard lock(capture_mutex);
  captured.push_back(line);
  capture_cv.notify_all();
}

// Wakes nobody: wait_for_line() looks at the lines of standard output alone.
void capture_error_sink(const std::string& line) {
  std::lock_guard lock(capture_mutex);
  captured_errors.push_back(line);
}

}  // namespace

// The lists are emptied before the sinks are set, so no line of this capture is lost to clear().
ConsoleCapture::ConsoleCapture() {
  clear();
  set_console_repeats(nullptr, RepeatLimits{.linesPerWindow = SIZE_MAX});
  set_console_sink(&capture_sink);
  set_console_error_sink(&capture_error_sink);
}

ConsoleCapture::~ConsoleCapture() {
  set_console_sink(nullptr);
  set_console_error_sink(nullptr);
  set_console_repeats(nullptr);
}

std::vector<std::string> ConsoleCapture::lines() const {
  std::lock_guard lock(capture_mutex);
  return captured;
}

std::vector<std::string> ConsoleCapture::error_lines() const {
  std::lock_guard lock(capture_mutex);
  return captured_errors;
}

bool ConsoleCapture::contains(const std::string& line) const {
  std::lock_guard lock(capture_mutex);
  return std::find(captured.begin(), captured.end(), line) != captured.end();
}

// A line captured before the call counts too, so a test that waits for a repeat has to call
// clear() first.
bool ConsoleCapture::wait_for_line(const std::string& line, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(capture_mutex);
  return capture_cv.wait_for(lock, timeout,
                             [&] { return std::find(captured.begin(), captured.end(), line) != captured.end(); });
}

void ConsoleCapture::clear() {
  std::lock_guard lock(capture_mutex);
  captured.clear();
  captured_errors.clear();
}

}  // namespace lanternhop::testing
