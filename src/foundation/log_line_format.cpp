// Time texts and number fields of the text-log lines.
#include "foundation/log_line_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace lanternhop {
namespace {

std::string two_digits(unsigned value) {
  char text[3] = {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10), '\0'};
  return text;
}

// Adds one unit in the last place of a string of decimal digits.
void increment_digits(std::string& digits) {
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (*it != '9') {
      ++*it;
      return;
    }
    *it = '0';
  }
  digits.insert(digits.begin(), '1');
}

std::string one_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  // Fixed notation of the shortest round-trip digits; the largest doubles and the
  // smallest subnormals need a little over 320 characters.
  char buffer[512];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::fixed);
  (void)error;  // the buffer always suffices
  std::string shortest(buffer, end);
  auto point = shortest.find('.');
  std::string whole = shortest.substr(0, point);
  std::string fraction = point == std::string::npos ? "" : shortest.substr(point + 1);

  char kept = fraction.empty() ? '0' : fraction[0];
  std::string dropped = fraction.size() > 1 ? fraction.substr(1) : "";
  bool exact_half = dropped == "5";
  bool round_up = !dropped.empty() && dropped[0] >= '5' && !(exact_half && (kept - '0') % 2 == 0);

  std::string tenths = whole + kept;
  if (round_up) increment_digits(tenths);
  std::string sign = std::signbit(value) ? "-" : "";
  return sign + tenths.substr(0, tenths.size() - 1) + "." + tenths.back();
}

}  // namespace

Time read_clock() {
  using namespace std::chrono;
  return time_point_cast<Time::duration>(floor<microseconds>(system_clock::now()));
}

std::string utc_time_text(Time time) {
  using namespace std::chrono;
  auto day = floor<days>(time);
  year_month_day date{day};
  auto since_midnight = duration_cast<nanoseconds>(time - day);
  hh_mm_ss clock{since_midnight};

  int year = static_cast<int>(date.year());
  char year_text[16];
  std::snprintf(year_text, sizeof year_text, "%s%04d", year < 0 ? "-" : "", std::abs(year));

  std::string text = std::string(year_text) + "-" + two_digits(static_cast<unsigned>(date.month())) + "-" +
                     two_digits(static_cast<unsigned>(date.day())) + " " +
                     two_digits(static_cast<unsigned>(clock.hours().count())) + ":" +
                     two_digits(static_cast<unsigned>(clock.minutes().count())) + ":" +
                     two_digits(static_cast<unsigned>(clock.seconds().count()));
  if (auto nanos = clock.subseconds().count(); nanos != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, "%09lld", static_cast<long long>(nanos));
    std::string digits = fraction;
    digits.erase(digits.find_last_not_of('0') + 1);
    text += "." + digits;
  }
  return text + " UTC";
}

double elapsed_ms(Time start, Time end) {
  // Exact in the nanosecond count; one rounding in the division for spans under
  // about a hundred days (2^53 ns).
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  return static_cast<double>(nanos) / 1e6;
}

std::string fixed_point_field(double value, int width) {
  std::string text = one_decimal(value);
  if (static_cast<int>(text.size()) < width) text.insert(0, static_cast<std::size_t>(width) - text.size(), ' ');
  return text;
}

std::string left_aligned_field(const std::string& text, std::size_t width) {
  if (text.size() >= width) return text;
  return text + std::string(width - text.size(), ' ');
}

}  // namespace lanternhop
