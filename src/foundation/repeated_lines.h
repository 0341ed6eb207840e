// The limit on console lines that repeat: of each kind, the first few lines of a
// window go out; the others are held back and summed up in one line when the
// window ends. A line's kind is the line apart from its variable values (numbers
// and quoted texts), so a flood of one warning never hides a different one. Times
// are passed in, so the limit runs on any clock. Not thread-safe: its owner locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lanternhop {

struct RepeatLimits {
  std::size_t linesPerWindow = 5;
  std::chrono::milliseconds window{1000};
  // Kinds followed at once; a line of a further kind goes out unlimited.
  std::size_t kinds = 256;
};

// The kind of a line as a hash of the line with every run of digits and every
// double-quoted text (backslash escapes inside) standing for one placeholder.
std::uint64_t line_kind(std::string_view line);

class RepeatedLines {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  explicit RepeatedLines(RepeatLimits limits = {});

  // Whether `line`, written at `now`, goes out. The summaries of the windows that
  // ended by `now` are appended to `due` first: they go out before the line.
  bool admit(const std::string& line, TimePoint now, std::vector<std::string>& due);

  // The summaries of the windows that ended by `now`, taken out.
  std::vector<std::string> take_due(TimePoint now);
  // Every summary held, whatever its window (when the program ends), taken out.
  std::vector<std::string> take_all();
  // When the first held summary falls due; nullopt when none is held.
  std::optional<TimePoint> next_due() const;
  std::chrono::milliseconds window() const { return limits_.window; }

 private:
  struct Kind {
    TimePoint windowStart;
    std::size_t written = 0;
    std::size_t held = 0;
    std::string firstHeld;
  };

  std::string summary(const Kind& kind) const;
  void take_summary(std::uint64_t key, std::vector<std::string>& out);
  void forget_ended(TimePoint now);
  // Whether a window that started at `windowStart` is over at `now`; a clock set
  // back before its start ends it too.
  bool ended(TimePoint windowStart, TimePoint now) const;

  RepeatLimits limits_;
  std::unordered_map<std::uint64_t, Kind> kinds_;
  // The kinds with held lines, by the end of their window.
  std::set<std::pair<TimePoint, std::uint64_t>> holding_;
};

}  // namespace lanternhop
