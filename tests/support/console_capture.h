// Captures console lines while alive, those of standard output and those of
// standard error apart; only one capture at a time. Lines of one kind that repeat
// are all captured unless the test sets the console's repeat limit itself
// (set_console_repeats) after the capture began.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace lanternhop::testing {

class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // The lines of standard output.
  std::vector<std::string> lines() const;
  // The lines of standard error.
  std::vector<std::string> error_lines() const;
  bool contains(const std::string& line) const;
  // Waits up to `timeout` for a line equal to `line`.
  bool wait_for_line(const std::string& line,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
  void clear();
};

}  // namespace lanternhop::testing
