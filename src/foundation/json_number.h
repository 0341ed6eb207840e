// The number of a JSON value: an exact decimal, and its conversions to and from
// the machine's integers and doubles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lanternhop {

// An exact decimal: (negative ? -1 : 1) * coefficient * 10^exponent, where
// `coefficient` is a decimal digit text. The functions below build it normalised
// (no leading or trailing zeros in the coefficient, zero as "0" with exponent 0 and
// no sign), so equal values compare equal; every function accepts any form.
struct JsonNumber {
  bool negative = false;
  std::string coefficient = "0";
  std::int64_t exponent = 0;
  bool operator==(const JsonNumber&) const = default;
};

// The normalised number of the given sign, digits and exponent.
JsonNumber make_json_number(bool negative, std::string digits, std::int64_t exponent);
JsonNumber json_number_from_int64(std::int64_t value);
// The exact value of a finite double (every double is a finite decimal); nullopt
// for an infinity or NaN. -0.0 gives zero.
std::optional<JsonNumber> json_number_from_double(double value);

// True when the value is a whole number.
bool json_number_is_integral(const JsonNumber& number);
// The value when it is a whole number that fits in 64 bits; otherwise nullopt.
std::optional<std::int64_t> json_number_to_int64(const JsonNumber& number);
// The value rounded to the nearest integer, a tie going to the even one (2.5 gives
// 2, -2.5 gives -2); nullopt when that does not fit in 64 bits.
std::optional<std::int64_t> json_number_round_half_even(const JsonNumber& number);
// The double nearest to the value; beyond the double range, an infinity of the
// value's sign (and a signed zero below its smallest magnitude).
double json_number_to_double(const JsonNumber& number);

}  // namespace lanternhop
