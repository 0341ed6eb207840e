/*
 * Runs the queued log actions on the calling thread, then reads the timing log and cuts each line
 * down to its colons and label.
 */
#include "support/timing_lines.h"

#include <chrono>
#include <fstream>

#include "foundation/text_log_file.h"

namespace lanternhop::testing {

std::vector<std::string> drain_timing_labels(const RefType& ref) {
  while (auto action = ref.logRefs.requestLogQueue.pop_for(std::chrono::milliseconds(0))) (*action)();
  std::ifstream in(ref.globalRefs.timingLog->path(), std::ios::binary);
  std::vector<std::string> labels;
  for (std::string line; std::getline(in, line);) {
    // "  [<time, 35 wide> <colons><] <label> (<ms>ms)"
    std::size_t close = line.find("<] ");
    // Searching from the right keeps a label such as "a (b)" whole.
    std::size_t duration = line.rfind(" (");
    if (line.size() < 39 || close == std::string::npos || duration == std::string::npos || duration < close) {
      labels.push_back("(unreadable) " + line);
      continue;
    }
    // Two spaces, "[", 35 characters of time and a space put the colons at index 39.
    labels.push_back(line.substr(39, close - 39) + line.substr(close + 3, duration - close - 3));
  }
  return labels;
}

}  // namespace lanternhop::testing
