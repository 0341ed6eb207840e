// Counting lines by kind and window.
#include "foundation/repeated_lines.h"

namespace lanternhop {
namespace {

// The 64-bit FNV-1a constants: a byte is xored in first, then the hash is multiplied, wrapping
// modulo 2^64.
constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

void mix(std::uint64_t& hash, unsigned char c) {
  hash ^= c;
  hash *= kFnvPrime;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// "took 15 ms" and "took 7 ms" both hash as "took # ms". Lines are told apart by this hash alone,
// so two texts with equal hashes share one limit.
std::uint64_t line_kind(std::string_view line) {
  std::uint64_t hash = kFnvOffset;
  std::size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (is_digit(c)) {
      while (i < line.size() && is_digit(line[i])) ++i;
      mix(hash, '#');
    } else if (c == '"') {
      ++i;
      while (i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
      // Steps over the closing quote. When the quote is never closed, `i` passes the end, which
      // the loop conditions allow for, and the rest of the line counts as quoted.
      ++i;
      mix(hash, '"');
      mix(hash, '"');
    } else {
      mix(hash, static_cast<unsigned char>(c));
      ++i;
    }
  }
  return hash;
}

RepeatedLines::RepeatedLines(RepeatLimits limits) : limits_(limits) {}

bool RepeatedLines::admit(const std::string& line, TimePoint now, std::vector<std::string>& due) {
  // Must come first: it removes each ended kind that holds lines, so the erase below meets only
  // kinds without an entry in `holding_`.
  for (std::string& summary : take_due(now)) due.push_back(std::move(summary));
  std::uint64_t key = line_kind(line);
  auto found = kinds_.find(key);
  if (found != kinds_.end() && ended(found->second.windowStart, now)) {
    kinds_.erase(found);
    found = kinds_.end();
  }
  if (found == kinds_.end()) {
    if (kinds_.size() >= limits_.kinds) forget_ended(now);
    // Still full after the clean-up: the line goes out and its kind is not recorded.
    if (kinds_.size() >= limits_.kinds) return true;
    found = kinds_.emplace(key, Kind{now, 0, 0, {}}).first;
  }
  Kind& kind = found->second;
  if (kind.written < limits_.linesPerWindow) {
    ++kind.written;
    return true;
  }
  // With a limit of 5, the sixth line is kept as text and schedules the summary; the seventh and
  // later ones are only counted.
  if (kind.held++ == 0) {
    kind.firstHeld = line;
    holding_.emplace(kind.windowStart + limits_.window, key);
  }
  return false;
}

std::vector<std::string> RepeatedLines::take_due(TimePoint now) {
  std::vector<std::string> out;
  while (!holding_.empty() && holding_.begin()->first <= now) {
    std::uint64_t key = holding_.begin()->second;
    holding_.erase(holding_.begin());
    take_summary(key, out);
  }
  // A window that starts after `now` began before the clock was set back: it ends
  // now rather than after the step, or its kind would stay silent that long.
  if (!holding_.empty() && holding_.rbegin()->first - limits_.window > now) {
    // All entries share one window length, so the last one also has the latest start, and checking
    // it alone decides whether this scan is needed.
    for (auto at = holding_.begin(); at != holding_.end();) {
      if (at->first - limits_.window > now) {
        take_summary(at->second, out);
        at = holding_.erase(at);
      } else {
        ++at;
      }
    }
  }
  return out;
}

std::vector<std::string> RepeatedLines::take_all() {
  std::vector<std::string> out;
  // `take_summary` changes only `kinds_`, so walking `holding_` here stays valid.
  for (const auto& [end, key] : holding_) take_summary(key, out);
  holding_.clear();
  return out;
}

std::optional<RepeatedLines::TimePoint> RepeatedLines::next_due() const {
  if (holding_.empty()) return std::nullopt;
  return holding_.begin()->first;
}

std::string RepeatedLines::summary(const Kind& kind) const {
  if (kind.held == 1) return kind.firstHeld;
  auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(limits_.window).count();
  std::string window = std::to_string(seconds);
  // 1500 ms gives "1.500000", then "1.5"; 1000 ms gives "1.", whose point is dropped next.
  window.erase(window.find_last_not_of('0') + 1);
  if (window.back() == '.') window.pop_back();
  return kind.firstHeld + " ... and " + std::to_string(kind.held - 1) + " more like it in the last " + window + " s";
}

// The kind's window is over once its summary is out: its next line opens a new one.
void RepeatedLines::take_summary(std::uint64_t key, std::vector<std::string>& out) {
  auto found = kinds_.find(key);
  if (found == kinds_.end()) return;
  out.push_back(summary(found->second));
  kinds_.erase(found);
}

void RepeatedLines::forget_ended(TimePoint now) {
  // Kinds with held lines stay, since their summary is still owed.
  std::erase_if(kinds_, [&](const auto& entry) {
    return entry.second.held == 0 && ended(entry.second.windowStart, now);
  });
}

bool RepeatedLines::ended(TimePoint windowStart, TimePoint now) const {
  // A window excludes its end, matching the `<= now` in `take_due`.
  return now < windowStart || now - windowStart >= limits_.window;
}

}  // namespace lanternhop
