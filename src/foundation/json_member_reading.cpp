/*
 * Reads loosely typed JSON values as text or 64-bit integers, giving nullopt when the kind does
 * not fit; json_integer_member only finds the member and leaves the conversion to json_integer.
 */
#include "foundation/json_member_reading.h"

#include "foundation/json_number.h"
#include "foundation/text_form.h"

namespace lanternhop {

std::optional<std::string> json_text_member(const JsonValue& object, const std::string& name) {
  const JsonValue* member = object.find(name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->as_string();
}

std::optional<std::int64_t> json_integer(const JsonValue& value) {
  // With ties going to even, 2.5 gives 2 and 3.5 gives 4.
  if (value.is_number()) return json_number_round_half_even(value.as_number());
  if (value.is_string()) return read_maybe<std::int64_t>(value.as_string());
  return std::nullopt;
}

std::optional<std::int64_t> json_integer_member(const JsonValue& object, const std::string& name) {
  const JsonValue* member = object.find(name);
  if (member == nullptr) return std::nullopt;
  return json_integer(*member);
}

}  // namespace lanternhop
