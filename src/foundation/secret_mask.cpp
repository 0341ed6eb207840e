// Masking of credentials in log lines.
#include "foundation/secret_mask.h"

#include <array>
#include <cctype>
#include <string_view>

namespace lanternhop {
namespace {

constexpr std::array<std::string_view, 5> kSecretNames = {"pwd", "password", "passwordhash", "response",
                                                          "phpsessid"};

bool same_letters(std::string_view text, std::size_t at, std::string_view name) {
  if (text.size() - at < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != name[i]) return false;
  return true;
}

// The length of the secret name that starts at `at`, or 0. The longest name wins,
// so "passwordhash" is not read as "password" followed by "hash".
std::size_t secret_name_at(std::string_view text, std::size_t at) {
  std::size_t found = 0;
  for (auto name : kSecretNames)
    if (name.size() > found && same_letters(text, at, name)) found = name.size();
  return found;
}

bool starts_name_value(char before) {
  return before == '?' || before == '&' || before == ';' || before == ' ' || before == '"' || before == '\t';
}

// "]" never stands unescaped in a query, so it closes a bracketed URI ("page[<uri>]").
bool ends_name_value(char c) {
  return c == '&' || c == '#' || c == ';' || c == '"' || c == ']' || c == ' ' || c == '\t' || c == '\n' ||
         c == '\r';
}

// The end of a quoted text whose first character is at `at`: the position of the
// closing quote, skipping backslash escapes; text.size() when it is not closed.
std::size_t quoted_end(std::string_view text, std::size_t at) {
  while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
  return at < text.size() ? at : text.size();
}

// Where the string value of a JSON member whose name ends at `after` (on its
// closing quote) begins, or 0 when no string value follows: "name" : "value".
std::size_t json_member_value_start(std::string_view text, std::size_t after) {
  std::size_t at = after;
  if (at >= text.size() || text[at] != '"') return 0;
  ++at;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  if (at >= text.size() || text[at] != ':') return 0;
  ++at;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  if (at >= text.size() || text[at] != '"') return 0;
  return at + 1;
}

}  // namespace

std::string mask_secrets(const std::string& line) {
  std::string_view text = line;
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t name = secret_name_at(text, i);
    if (name == 0) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t after = i + name;
    bool as_pair = i >= 2 && text.substr(i - 2, 2) == "(\"" && text.substr(after, 3) == "\",\"";
    bool as_name_value = (i == 0 || starts_name_value(text[i - 1])) && after < text.size() && text[after] == '=';
    std::size_t json_value_start = i >= 1 && text[i - 1] == '"' ? json_member_value_start(text, after) : 0;
    if (as_pair || json_value_start != 0) {
      std::size_t value_start = as_pair ? after + 3 : json_value_start;
      std::size_t value_end = quoted_end(text, value_start);
      out.append(text.substr(i, value_start - i));
      if (value_end > value_start) out += kSecretMask;
      i = value_end;
    } else if (as_name_value) {
      std::size_t value_start = after + 1;
      std::size_t value_end = value_start;
      while (value_end < text.size() && !ends_name_value(text[value_end])) ++value_end;
      out.append(text.substr(i, value_start - i));
      if (value_end > value_start) out += kSecretMask;
      i = value_end;
    } else {
      out.append(text.substr(i, name));
      i = after;
    }
  }
  return out;
}

}  // namespace lanternhop
