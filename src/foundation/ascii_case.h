// ASCII case folding for protocol words (schemes, host names, header values),
// whatever the process locale says.
#pragma once

#include <string>

namespace lanternhop {

// The text with A-Z turned into a-z; every other byte unchanged.
inline std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace lanternhop
