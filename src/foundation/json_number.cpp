// Exact decimal numbers: normalisation, the exact decimal of a double (by a small
// base-10^9 multiplication), and rounding and conversion to machine numbers.
#include "foundation/json_number.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

namespace lanternhop {
namespace {

// Past these decimal magnitudes a double is certainly infinite or zero, so the
// conversion need not look at the digits.
constexpr std::int64_t kDoubleMaxMagnitude = 310;
constexpr std::int64_t kDoubleMinMagnitude = -330;

JsonNumber normalised(const JsonNumber& n) {
  return make_json_number(n.negative, n.coefficient, n.exponent);
}

// A non-negative integer in base 10^9, least significant limb first.
class BigDecimal {
 public:
  // The do-while stores at least one limb, even for zero, so digits() can rely on limbs_.back().
  explicit BigDecimal(std::uint64_t value) {
    do {
      limbs_.push_back(static_cast<std::uint32_t>(value % kBase));
      value /= kBase;
    } while (value != 0);
  }
  // factor must stay below 2^32 so that a limb product fits in 64 bits.
  void multiply(std::uint32_t factor) {
    // A limb is below 10^9 and the factor below 2^32, so the carry stays below 2^32 and adding it
    // to the next product cannot overflow 64 bits.
    std::uint64_t carry = 0;
    for (std::uint32_t& limb : limbs_) {
      std::uint64_t product = static_cast<std::uint64_t>(limb) * factor + carry;
      limb = static_cast<std::uint32_t>(product % kBase);
      carry = product / kBase;
    }
    // The last carry can exceed one limb: 4000000000 is pushed as 0 and then 4. Stopping at zero
    // keeps the top limb non-zero.
    while (carry != 0) {
      limbs_.push_back(static_cast<std::uint32_t>(carry % kBase));
      carry /= kBase;
    }
  }
  // Multiplies by base^count. `chunk` must equal base^chunk_exponent and fit in 32 bits; it
  // replaces that many single steps. With base 2 and count 971, 31 chunks of 2^31 cover 961 and
  // ten single doublings do the rest.
  void multiply_power(std::uint32_t base, std::uint32_t chunk_exponent, std::uint32_t chunk, int count) {
    for (; count >= static_cast<int>(chunk_exponent); count -= static_cast<int>(chunk_exponent)) multiply(chunk);
    for (; count > 0; --count) multiply(base);
  }
  std::string digits() const {
    std::string out = std::to_string(limbs_.back());
    // Each limb below the top one stands for exactly nine digits, so its zeros must be put back:
    // limbs {5, 1} give "1" followed by "000000005".
    for (std::size_t i = limbs_.size() - 1; i-- > 0;) {
      std::string part = std::to_string(limbs_[i]);
      out.append(9 - part.size(), '0');
      out += part;
    }
    return out;
  }

 private:
  static constexpr std::uint64_t kBase = 1000000000;
  std::vector<std::uint32_t> limbs_;
};

// The integer written by `digits` when it fits in an unsigned 64-bit value.
std::optional<std::uint64_t> to_uint64(const std::string& digits) {
  // The largest unsigned 64-bit value has 20 digits. Callers pass text without needless leading
  // zeros, so a longer one cannot fit.
  if (digits.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> signed_value(bool negative, std::uint64_t magnitude) {
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > kMaxPositive) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive + 1) return std::nullopt;
  // 2^63 has no positive int64 counterpart to negate, so the minimum is returned directly.
  if (magnitude == kMaxPositive + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

}  // namespace

// Trailing zeros move into the exponent and leading ones are dropped: "01200" with exponent -1
// becomes "12" with exponent 1. Text that is empty or all zeros gives plain zero, whatever the
// sign and exponent passed in.
JsonNumber make_json_number(bool negative, std::string digits, std::int64_t exponent) {
  std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return JsonNumber{};
  std::size_t last = digits.find_last_not_of('0');
  exponent += static_cast<std::int64_t>(digits.size() - 1 - last);
  return JsonNumber{negative, digits.substr(first, last - first + 1), exponent};
}

JsonNumber json_number_from_int64(std::int64_t value) {
  // Negating in unsigned arithmetic gives the minimum int64 its magnitude of 2^63; negating the
  // signed value would overflow.
  std::uint64_t magnitude =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  return make_json_number(value < 0, std::to_string(magnitude), 0);
}

std::optional<JsonNumber> json_number_from_double(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  if (value == 0) return JsonNumber{};
  int binary_exponent = 0;
  // frexp gives a fraction in [0.5, 1). For 0.75 it is 0.75 with exponent 0, so the significand is
  // 0.75 * 2^53 with binary exponent -53; multiplying by 5^53 and stripping zeros leaves "75" with
  // exponent -2.
  double fraction = std::frexp(std::fabs(value), &binary_exponent);
  // fraction * 2^53 is a whole number below 2^53: the double's significand.
  auto significand = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  binary_exponent -= 53;
  BigDecimal big(significand);
  std::int64_t decimal_exponent = 0;
  if (binary_exponent >= 0) {
    big.multiply_power(2, 31, 1u << 31, binary_exponent);
  } else {
    // m / 2^k = m * 5^k / 10^k
    big.multiply_power(5, 13, 1220703125u, -binary_exponent);
    decimal_exponent = binary_exponent;
  }
  return make_json_number(value < 0, big.digits(), decimal_exponent);
}

bool json_number_is_integral(const JsonNumber& number) { return normalised(number).exponent >= 0; }

std::optional<std::int64_t> json_number_to_int64(const JsonNumber& number) {
  JsonNumber n = normalised(number);
  // The upper bound also keeps a huge exponent from building a huge string of zeros. A non-zero
  // value with exponent above 19 is at least 10^20, beyond 64 bits.
  if (n.exponent < 0 || n.exponent > 19) return std::nullopt;
  auto magnitude = to_uint64(n.coefficient + std::string(static_cast<std::size_t>(n.exponent), '0'));
  if (!magnitude) return std::nullopt;
  return signed_value(n.negative, *magnitude);
}

std::optional<std::int64_t> json_number_round_half_even(const JsonNumber& number) {
  JsonNumber n = normalised(number);
  if (n.exponent >= 0) return json_number_to_int64(n);
  // Split the digits at the decimal point: whole part and fraction.
  std::int64_t fraction_length = -n.exponent;
  std::string whole;
  std::string fraction;
  // No digit stands before the point, so zeros fill the gap: 5e-3 gives whole "0" and fraction
  // "005", which keeps the half test below from seeing a leading 5.
  if (fraction_length >= static_cast<std::int64_t>(n.coefficient.size())) {
    whole = "0";
    fraction = std::string(static_cast<std::size_t>(fraction_length) - n.coefficient.size(), '0') + n.coefficient;
  } else {
    std::size_t split = n.coefficient.size() - static_cast<std::size_t>(fraction_length);
    whole = n.coefficient.substr(0, split);
    fraction = n.coefficient.substr(split);
  }
  auto magnitude = to_uint64(whole);
  if (!magnitude) return std::nullopt;
  // The normalised fraction has no trailing zeros, so exactly one half is "5".
  bool above_half = fraction[0] > '5' || (fraction[0] == '5' && fraction.size() > 1);
  bool exactly_half = fraction == "5";
  // An odd whole part moves up on a tie and an even one stays: 3.5 gives 4, 2.5 gives 2, while
  // 2.51 has fraction "51" and gives 3.
  if (above_half || (exactly_half && *magnitude % 2 == 1)) {
    // Without this check the increment would wrap to 0, which signed_value would accept as a
    // result.
    if (*magnitude == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    ++*magnitude;
  }
  return signed_value(n.negative, *magnitude);
}

double json_number_to_double(const JsonNumber& number) {
  JsonNumber n = normalised(number);
  double sign = n.negative ? -1.0 : 1.0;
  if (n.coefficient == "0") return 0.0;
  // The count of digits before the decimal point, so the value lies in [10^(magnitude-1),
  // 10^magnitude): "123" with exponent -2 has magnitude 1 and is 1.23.
  std::int64_t magnitude = static_cast<std::int64_t>(n.coefficient.size()) + n.exponent;
  if (magnitude > kDoubleMaxMagnitude) return sign * std::numeric_limits<double>::infinity();
  if (magnitude < kDoubleMinMagnitude) return sign * 0.0;
  std::string text = n.coefficient + "e" + std::to_string(n.exponent);
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars leaves `value` untouched when out of range and reports overflow and underflow
  // alike, so the magnitude tells which of the two it was.
  if (error == std::errc::result_out_of_range) {
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return sign * value;
}

}  // namespace lanternhop
