// Reading members of the game's JSON objects, which are loose about kinds: a text
// member must be a JSON string, an integer member may be a JSON number or a string
// of digits. When a name occurs twice the first member counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/json_value.h"

namespace lanternhop {

// The member's text when the object has it as a JSON string; nullopt otherwise
// (absent, another kind, or `object` not an object).
std::optional<std::string> json_text_member(const JsonValue& object, const std::string& name);

// A JSON number rounded to the nearest integer (a tie goes to the even one), or a
// JSON string read as an integer in the text form (blanks before the digits and one
// line feed after them allowed). nullopt for any other value and for an integer
// that does not fit 64 bits.
std::optional<std::int64_t> json_integer(const JsonValue& value);

// json_integer of the named member; nullopt when it is absent.
std::optional<std::int64_t> json_integer_member(const JsonValue& object, const std::string& name);

}  // namespace lanternhop
