#include "foundation/text_form.h"

#include <array>

namespace lanternhop {
namespace {

constexpr std::array<const char*, 32> kControlNames = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a",   "b",   "t",  "n",  "v",  "f",  "r",  "SO",  "SI",
    "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US"};

}  // namespace

std::string show_string(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool next_exists = i + 1 < text.size();
    char next = next_exists ? text[i + 1] : '\0';
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 32) {
      out += '\\';
      out += kControlNames[c];
      if (c == 14 && next_exists && next == 'H') out += "\\&";
    } else if (c == 127) {
      out += "\\DEL";
    } else if (c > 127) {
      out += '\\' + std::to_string(c);
      if (next_exists && next >= '0' && next <= '9') out += "\\&";
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string show_pairs_list(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += ',';
    out += "(" + show_string(pairs[i].first) + "," + show_string(pairs[i].second) + ")";
  }
  return out + "]";
}

std::string show_param_list(const std::optional<std::vector<std::pair<std::string, std::string>>>& params) {
  return params ? "Just " + show_pairs_list(*params) : "Nothing";
}

}  // namespace lanternhop
