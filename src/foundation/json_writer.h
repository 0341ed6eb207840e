// The compact JSON writer: no white space anywhere, members in the order the
// object holds them, and the fixed forms of numbers and strings.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "foundation/json_value.h"

namespace lanternhop {

// The compact JSON text of a value. Strings are written byte for byte: '"' and '\'
// escaped, \b \t \n \f \r, other bytes below 32 as \u00xx (lower-case hex), every
// other byte (the solidus and bytes above 126 included) unchanged.
std::string write_json(const JsonValue& value);

// The text write_json gives, when it is at most `max_length` bytes; nothing
// otherwise, found out without building more than that.
std::optional<std::string> write_json_within(const JsonValue& value, std::size_t max_length);

// A number as write_json writes it: a whole number as its decimal integer with all
// its digits; any other as the shortest text that reads back as its nearest
// double, plain (0.5, 123.25) when that double's magnitude is in [0.1, 10^7), else
// in exponent form (5.0e-2, 1.23456785e7).
std::string json_number_text(const JsonNumber& number);

}  // namespace lanternhop
