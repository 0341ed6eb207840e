// The JSON readers: any value at the top level, or only an object or an array.
// The text is taken one character per byte; strings keep their bytes, and a \u
// escape gives the one byte of the low 8 bits of its code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/json_value.h"

namespace lanternhop {

// The value read, or the reason the text is not JSON as a sentence for the user
// ("Invalid JSON at line 1, column 5: …").
struct JsonReadResult {
  std::optional<JsonValue> value;
  std::string error;  // empty on success
};

// One JSON value of any kind, with white space allowed around it and nothing else
// after it. Refused: nesting deeper than 512 arrays and objects, and numbers whose
// magnitude is 1e400 or more. Never throws (apart from running out of memory).
JsonReadResult read_json_value(std::string_view text);

// As read_json_value, but the top level must be an object or an array.
JsonReadResult read_json_document(std::string_view text);

}  // namespace lanternhop
