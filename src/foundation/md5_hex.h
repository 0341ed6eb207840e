// The MD5 digest of a text as 32 lower-case hexadecimal digits.
#pragma once

#include <string>

namespace lanternhop {

// MD5 of the text's bytes (one byte per character, no encoding). Thread-safe.
std::string md5_hex(const std::string& text);

}  // namespace lanternhop
