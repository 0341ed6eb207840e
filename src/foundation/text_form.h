// The text form of a value: how quoted texts, integers, pairs, lists, optional
// values and maps are printed, and read back.
#pragma once

#include <string>

namespace lanternhop {

// A text in double quotes with the escapes of the text form (\", \\, \a … \r,
// \NUL … \US with \& after \SO before H, \DEL, decimal escapes above 127 with \&
// before a following digit).
std::string show_string(const std::string& text);

}  // namespace lanternhop
