// Conversion between the program's texts (one character per byte, codes 0 to
// 255) and UTF-8, for the few places where a library or the console wants UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace lanternhop {

// Each character becomes its UTF-8 form (characters above 127 take two bytes).
std::string encode_utf8(const std::string& text);

// Appends the UTF-8 form of `text` to `out`, as encode_utf8 makes it.
void append_utf8(std::string& out, std::string_view text);

// Each well-formed UTF-8 sequence becomes its character; characters above 255
// become "?", and a byte that starts no well-formed sequence stands for itself.
std::string decode_utf8(const std::string& bytes);

}  // namespace lanternhop
