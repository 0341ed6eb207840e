// Hexadecimal digits as the protocols write them, in either case, whatever the
// process locale says.
#pragma once

namespace lanternhop {

// The value of a hexadecimal digit, or -1 for any other byte.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }

}  // namespace lanternhop
