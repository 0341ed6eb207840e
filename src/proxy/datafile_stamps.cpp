// Stamp texts written with the log clock's UTC form and read back by hand, since the
// value-notation reader knows no times.
#include "proxy/datafile_stamps.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>

#include "foundation/file_bytes.h"
#include "foundation/log_line_format.h"
#include "foundation/text_form.h"

namespace lanternhop {
namespace {

// Seconds are split into 10^12 parts, which leaves ample room in 64 bits for the sums and
// differences below.
constexpr std::int64_t kPicosPerSecond = 1'000'000'000'000;

// Reads exactly `count` decimal digits at `at`, moving past them.
std::optional<std::int64_t> digits(std::string_view text, std::size_t& at, std::size_t count) {
  // Checked before any character is read. On failure the position stays where it was, and the
  // callers ask for at most twelve digits, so the value cannot overflow.
  if (at + count > text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += count;
  return value;
}

bool literal(std::string_view text, std::size_t& at, std::string_view expected) {
  // The position moves only on a match, so a caller can try an optional part, such as the point
  // before a fraction, and read on from the same place.
  if (text.substr(at, expected.size()) != expected) return false;
  at += expected.size();
  return true;
}

// Counts without moving, so that a caller can judge the length before reading the number.
std::size_t digit_run(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  return end - at;
}

// The quoted version text at `at`: up to the first double quote that no backslash
// escapes, then read with the text-form reader.
std::optional<std::string> quoted(std::string_view text, std::size_t& at) {
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  std::size_t end = at + 1;
  while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
  // A backslash as the last character carries the end one past the text, hence the comparison with
  // >= and not ==.
  if (end >= text.size()) return std::nullopt;
  // Both quotes are passed along, since the reader expects the whole quoted form.
  std::optional<std::string> value = read_maybe<std::string>(text.substr(at, end + 1 - at));
  at = end + 1;
  return value;
}

std::optional<ExactSeconds> utc_time(std::string_view text, std::size_t& at) {
  using namespace std::chrono;
  std::size_t year_digits = digit_run(text, at);
  if (year_digits < 4 || year_digits > 5) return std::nullopt;
  auto y = digits(text, at, year_digits);
  // 32767 is the largest year std::chrono::year can hold; a five-digit year above it is refused
  // before the conversion below.
  if (!y || *y > 32767 || !literal(text, at, "-")) return std::nullopt;
  auto mo = digits(text, at, 2);
  if (!mo || !literal(text, at, "-")) return std::nullopt;
  auto d = digits(text, at, 2);
  if (!d || !literal(text, at, " ")) return std::nullopt;
  auto h = digits(text, at, 2);
  if (!h || !literal(text, at, ":")) return std::nullopt;
  auto mi = digits(text, at, 2);
  if (!mi || !literal(text, at, ":")) return std::nullopt;
  auto s = digits(text, at, 2);
  if (!s) return std::nullopt;
  year_month_day date{year{static_cast<int>(*y)}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // The calendar check refuses days such as 30 February, and a leap second written as 60 is
  // refused too.
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;

  std::int64_t picos = 0;
  if (literal(text, at, ".")) {
    std::size_t fraction_digits = digit_run(text, at);
    if (fraction_digits < 1 || fraction_digits > 12) return std::nullopt;
    // The digits are scaled up to twelve places: ".25" reads as 25 and, after ten multiplications
    // by ten, becomes 250000000000. The run was counted just above, so the read cannot come back
    // empty.
    picos = *digits(text, at, fraction_digits);
    for (std::size_t i = fraction_digits; i < 12; ++i) picos *= 10;
  }
  if (!literal(text, at, " UTC")) return std::nullopt;
  std::int64_t days_since_epoch = sys_days(date).time_since_epoch().count();
  return ExactSeconds{days_since_epoch * 86400 + *h * 3600 + *mi * 60 + *s, picos};
}

ExactSeconds exact(Time time) {
  using namespace std::chrono;
  // Rounds down, also before the epoch, which keeps the fraction non-negative: a quarter second
  // before it gives -1 whole and 750000000000 picoseconds.
  auto whole = floor<seconds>(time);
  auto picos = duration_cast<duration<std::int64_t, std::pico>>(time - whole);
  return {whole.time_since_epoch().count(), picos.count()};
}

}  // namespace

std::string stamp_text(const std::string& versionText, Time time) {
  return "(" + show_string(versionText) + "," + utc_time_text(time) + ")";
}

std::optional<Stamp> parse_stamp(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::size_t at = 0;
  if (!literal(text, at, "(")) return std::nullopt;
  std::optional<std::string> version = quoted(text, at);
  if (!version || !literal(text, at, ",")) return std::nullopt;
  std::optional<ExactSeconds> time = utc_time(text, at);
  // Text left over after the closing bracket, a second line feed included, makes the whole stamp
  // invalid.
  if (!time || !literal(text, at, ")") || at != text.size()) return std::nullopt;
  return Stamp{std::move(*version), *time};
}

std::optional<Stamp> read_stamp_file(const std::string& path) {
  std::optional<std::string> text = read_file_bytes_if_exists(path);
  if (!text) return std::nullopt;
  return parse_stamp(*text);
}

void write_stamp_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::system_error(errno, std::generic_category(), "open " + path);
  out << text;
  // Closing flushes the buffer, so a write that fails only then is still seen by the check below.
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), "write " + path);
}

ExactSeconds stamp_age(const Stamp& stamp, Time now) {
  ExactSeconds current = exact(now);
  ExactSeconds age{current.whole - stamp.time.whole, current.picoseconds - stamp.time.picoseconds};
  // Borrows one second when the fraction goes below zero: 10.25 minus 7.75 gives 3 and -0.5, which
  // becomes 2 and 0.5.
  if (age.picoseconds < 0) {
    age.picoseconds += kPicosPerSecond;
    age.whole -= 1;
  }
  return age;
}

// An age of exactly the limit is not below it, while the negative age of a stamp in the future is.
bool age_below(const ExactSeconds& age, std::int64_t seconds) {
  // The fraction is never negative, so the whole part alone decides.
  return age.whole < seconds;
}

std::string age_text(const ExactSeconds& age) {
  std::int64_t whole = age.whole;
  std::int64_t picos = age.picoseconds;
  std::string sign;
  // The whole part is rounded down, so -2.25 is held as -3 and 0.75. Adding one second and taking
  // the rest of the fraction gives 2 and 0.25 behind the sign. The sign is kept apart because
  // -0.25 ends with a whole part of zero.
  if (whole < 0) {
    sign = "-";
    if (picos > 0) {
      whole += 1;
      picos = kPicosPerSecond - picos;
    }
    whole = -whole;
  }
  std::string text = sign + std::to_string(whole);
  if (picos != 0) {
    std::string fraction = std::to_string(picos);
    // Restores the leading zeros that the number lost: 50000000000 has eleven digits, becomes
    // "050000000000" and is then trimmed to "05".
    fraction.insert(0, 12 - fraction.size(), '0');
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text + "s";
}

}  // namespace lanternhop
