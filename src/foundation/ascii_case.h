// ASCII case folding for protocol words (schemes, host names, header values),
// whatever the process locale says.
#pragma once

#include <string>

namespace lanternhop {

// The byte with A-Z turned into a-z; every other byte unchanged.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text with A-Z turned into a-z; every other byte unchanged.
inline std::string ascii_lower(std::string text) {
  for (char& c : text) c = ascii_lower(c);
  return text;
}

}  // namespace lanternhop
