// Time texts and number fields of the text-log lines.
#include "foundation/log_line_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace lanternhop {
namespace {

// Appends the value in decimal with at least `width` digits, zeros in front.
void append_padded(std::string& out, std::uint64_t value, int width) {
  char digits[24];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  (void)error;  // 24 digits always suffice
  int length = static_cast<int>(end - digits);
  if (length < width) out.append(static_cast<std::size_t>(width - length), '0');
  out.append(digits, end);
}

void pad_left(std::string& text, int width) {
  if (static_cast<int>(text.size()) < width) text.insert(0, static_cast<std::size_t>(width) - text.size(), ' ');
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

void append_utc_time_text(std::string& out, Time time, std::size_t width) {
  using namespace std::chrono;
  std::size_t start = out.size();
  auto day = floor<days>(time);
  year_month_day date{day};
  auto since_midnight = duration_cast<nanoseconds>(time - day);
  hh_mm_ss clock{since_midnight};

  int year = static_cast<int>(date.year());
  if (year < 0) out += '-';
  append_padded(out, static_cast<std::uint64_t>(year < 0 ? -static_cast<std::int64_t>(year) : year), 4);
  out += '-';
  append_padded(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  append_padded(out, static_cast<unsigned>(date.day()), 2);
  out += ' ';
  append_padded(out, static_cast<std::uint64_t>(clock.hours().count()), 2);
  out += ':';
  append_padded(out, static_cast<std::uint64_t>(clock.minutes().count()), 2);
  out += ':';
  append_padded(out, static_cast<std::uint64_t>(clock.seconds().count()), 2);
  if (auto nanos = static_cast<std::uint64_t>(clock.subseconds().count()); nanos != 0) {
    int digits = 9;
    for (; nanos % 10 == 0; nanos /= 10) --digits;
    out += '.';
    append_padded(out, nanos, digits);
  }
  out += " UTC";
  if (std::size_t written = out.size() - start; written < width) out.append(width - written, ' ');
}

std::string utc_time_text(Time time) {
  std::string text;
  append_utc_time_text(text, time);
  return text;
}

double elapsed_ms(Time start, Time end) {
  // Exact in the nanosecond count; one rounding in the division for spans under
  // about a hundred days (2^53 ns).
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  return static_cast<double>(nanos) / 1e6;
}

std::string fixed_point_field(double value, int width) {
  std::string text = one_decimal(value);
  pad_left(text, width);
  return text;
}

std::string elapsed_ms_field(Time start, Time end, int width) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  // Below 10^15 ns the span in ms has at most 15 significant digits, so they are the
  // shortest digits of its double, and rounding them needs no double at all.
  constexpr std::int64_t kExactLimit = 1'000'000'000'000'000;
  if (nanos <= -kExactLimit || nanos >= kExactLimit) return fixed_point_field(elapsed_ms(start, end), width);
  auto magnitude = static_cast<std::uint64_t>(nanos < 0 ? -nanos : nanos);
  std::uint64_t tenths = magnitude / 100'000;
  std::uint64_t dropped = magnitude % 100'000;
  if (dropped > 50'000 || (dropped == 50'000 && tenths % 2 == 1)) ++tenths;
  std::string text = nanos < 0 ? "-" : "";
  append_padded(text, tenths / 10, 1);
  text += '.';
  text += static_cast<char>('0' + tenths % 10);
  pad_left(text, width);
  return text;
}

std::string left_aligned_field(const std::string& text, std::size_t width) {
  if (text.size() >= width) return text;
  return text + std::string(width - text.size(), ' ');
}

}  // namespace lanternhop
