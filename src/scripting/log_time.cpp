// The logger's time format read back, with calendar arithmetic in UTC and the C
// library only for local zone names.
#include "scripting/log_time.h"

#include <chrono>
#include <ctime>
#include <utility>

#include "foundation/local_zone.h"

namespace lanternhop {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The fixed-width decimal number at `pos`, or -1 when a character is no digit.
int digits_at(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!is_digit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Offsets east of UTC, in minutes, of the zone names every reader knows.
std::optional<int> named_zone_offset(std::string_view zone) {
  constexpr std::pair<const char*, int> kZones[] = {
      {"UTC", 0},       {"UT", 0},        {"GMT", 0},       {"EST", -5 * 60}, {"EDT", -4 * 60}, {"CST", -6 * 60},
      {"CDT", -5 * 60}, {"MST", -7 * 60}, {"MDT", -6 * 60}, {"PST", -8 * 60}, {"PDT", -7 * 60},
  };
  for (const auto& [name, offset] : kZones)
    if (zone == name) return offset;
  return std::nullopt;
}

// "+hhmm" or "+hh" (either sign), as minutes east of UTC.
std::optional<int> numeric_zone_offset(std::string_view zone) {
  if (zone.size() != 3 && zone.size() != 5) return std::nullopt;
  if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
  int hours = digits_at(zone, 1, 2);
  int minutes = zone.size() == 5 ? digits_at(zone, 3, 2) : 0;
  if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return std::nullopt;
  int offset = hours * 60 + minutes;
  return zone[0] == '-' ? -offset : offset;
}

// The wall-clock time read in the machine's local zone. When the name is one the
// local zone gives, the reading whose zone carries that name wins, so the hour
// that repeats when the clocks go back is told apart.
std::optional<std::int64_t> local_seconds(const std::tm& wall, std::string_view zone) {
  std::optional<std::int64_t> fallback;
  for (int dst : {-1, 0, 1}) {
    std::tm attempt = wall;
    attempt.tm_isdst = dst;
    std::optional<std::time_t> converted = local_seconds_of(attempt);
    if (!converted) continue;
    std::time_t seconds = *converted;
    // mktime moves a time that the zone skips; such a reading is not this wall time.
    if (attempt.tm_hour != wall.tm_hour || attempt.tm_min != wall.tm_min || attempt.tm_mday != wall.tm_mday) continue;
    std::optional<LocalTime> back = local_time_at(seconds);
    if (back && !back->zone.empty() && zone == back->zone)
      return static_cast<std::int64_t>(seconds);
    if (!fallback) fallback = static_cast<std::int64_t>(seconds);
  }
  return fallback;
}

}  // namespace

std::optional<LogInstant> parse_log_time(std::string_view text) {
  // The fixed part: "YYYY-MM-DD HH:MM:SS".
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  int year = digits_at(text, 0, 4);
  int month = digits_at(text, 5, 2);
  int day = digits_at(text, 8, 2);
  int hour = digits_at(text, 11, 2);
  int minute = digits_at(text, 14, 2);
  int second = digits_at(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 59)
    return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t nanoseconds = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t scale = 100000000;
    for (; pos < text.size() && is_digit(text[pos]); ++pos) {
      // Digits beyond the nanosecond are read and dropped.
      nanoseconds += (text[pos] - '0') * scale;
      scale /= 10;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= text.size() || text[pos] != ' ') return std::nullopt;
  std::string_view zone = text.substr(pos + 1);
  if (zone.empty()) return std::nullopt;

  std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  std::int64_t wall_seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  std::optional<int> offset = named_zone_offset(zone);
  if (!offset) offset = numeric_zone_offset(zone);
  if (offset) return LogInstant{wall_seconds - std::int64_t{*offset} * 60, nanoseconds};

  for (char c : zone)
    if (!is_letter(c)) return std::nullopt;
  std::tm wall{};
  wall.tm_year = year - 1900;
  wall.tm_mon = month - 1;
  wall.tm_mday = day;
  wall.tm_hour = hour;
  wall.tm_min = minute;
  wall.tm_sec = second;
  std::optional<std::int64_t> seconds = local_seconds(wall, zone);
  if (!seconds) return std::nullopt;
  return LogInstant{*seconds, nanoseconds};
}

double seconds_between(Time from, const LogInstant& to) {
  using namespace std::chrono;
  auto since_epoch = duration_cast<nanoseconds>(from.time_since_epoch());
  auto whole = floor<seconds>(since_epoch);
  std::int64_t from_nanoseconds = (since_epoch - whole).count();
  // Apart, so that no sum overflows before the difference is taken.
  return static_cast<double>(to.seconds - whole.count()) + static_cast<double>(to.nanoseconds - from_nanoseconds) / 1e9;
}

}  // namespace lanternhop
