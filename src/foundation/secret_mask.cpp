// Masking of credentials in log lines.
#include "foundation/secret_mask.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/ascii_case.h"

namespace lanternhop {
namespace {

constexpr std::array<std::string_view, 5> kSecretNames = {"pwd", "password", "passwordhash", "response",
                                                          "phpsessid"};
constexpr std::size_t kLongestSecretName = [] {
  std::size_t longest = 0;
  for (auto name : kSecretNames) longest = std::max(longest, name.size());
  return longest;
}();

bool same_letters(std::string_view text, std::size_t at, std::string_view name) {
  if (text.size() - at < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (ascii_lower(text[at + i]) != name[i]) return false;
  return true;
}

// The length of the secret name that starts at `at`, or 0. The longest name wins,
// so "passwordhash" is not read as "password" followed by "hash".
std::size_t secret_name_at(std::string_view text, std::size_t at) {
  // Every name starts with p or r: most characters are ruled out here.
  char first = ascii_lower(text[at]);
  if (first != 'p' && first != 'r') return 0;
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

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The position of the "=" of a name=value whose name starts at `at` and, once
// its %XX escapes are decoded, is a secret's name ("p%77d=" is "pwd="); nullopt
// otherwise. The game and PHP decode names, so an encoded one is the same field.
std::optional<std::size_t> secret_name_value_equals(std::string_view text, std::size_t at) {
  // Every name starts with p or r, written as it is or percent-encoded.
  char first = ascii_lower(text[at]);
  if (first != 'p' && first != 'r' && first != '%') return std::nullopt;
  char letters[kLongestSecretName];
  std::size_t length = 0;
  std::size_t end = at;
  while (end < text.size() && text[end] != '=' && !ends_name_value(text[end])) {
    if (length == kLongestSecretName) return std::nullopt;
    int high = end + 2 < text.size() && text[end] == '%' ? hex_digit(text[end + 1]) : -1;
    int low = high >= 0 ? hex_digit(text[end + 2]) : -1;
    char c = text[end];
    if (low >= 0) {
      c = static_cast<char>(high * 16 + low);
      end += 3;
    } else {
      ++end;
    }
    letters[length++] = ascii_lower(c);
  }
  if (end == text.size() || text[end] != '=') return std::nullopt;
  std::string_view name(letters, length);
  for (auto secret : kSecretNames)
    if (name == secret) return end;
  return std::nullopt;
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

// Copies the line into `out` as it is masked, but only from the first secret on:
// a line without one is handed back as it came.
class MaskedLine {
 public:
  explicit MaskedLine(std::string_view text) : text_(text) {}

  // Keeps text_[copied_, value_start) and puts the mask for a non-empty value.
  void hide(std::size_t value_start, std::size_t value_end) {
    if (!masked_) {
      out_.reserve(text_.size());
      masked_ = true;
    }
    out_.append(text_.substr(copied_, value_start - copied_));
    if (value_end > value_start) out_ += kSecretMask;
    copied_ = value_end;
  }

  bool masked() const { return masked_; }

  std::string finish() {
    out_.append(text_.substr(copied_));
    return std::move(out_);
  }

 private:
  std::string_view text_;
  std::string out_;
  std::size_t copied_ = 0;
  bool masked_ = false;
};

// Masks into `out`; false when the line holds no secret name with a value, and `out`
// has copied nothing.
bool mask_into(std::string_view text, MaskedLine& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::optional<std::size_t> equals;
    if (i == 0 || starts_name_value(text[i - 1])) equals = secret_name_value_equals(text, i);
    if (equals) {
      std::size_t value_start = *equals + 1;
      std::size_t value_end = value_start;
      while (value_end < text.size() && !ends_name_value(text[value_end])) ++value_end;
      out.hide(value_start, value_end);
      i = value_end;
      continue;
    }
    std::size_t name = secret_name_at(text, i);
    if (name == 0) {
      ++i;
      continue;
    }
    std::size_t after = i + name;
    bool as_pair = i >= 2 && text.substr(i - 2, 2) == "(\"" && text.substr(after, 3) == "\",\"";
    std::size_t json_value_start = i >= 1 && text[i - 1] == '"' ? json_member_value_start(text, after) : 0;
    if (as_pair || json_value_start != 0) {
      std::size_t value_start = as_pair ? after + 3 : json_value_start;
      std::size_t value_end = quoted_end(text, value_start);
      out.hide(value_start, value_end);
      i = value_end;
    } else {
      i = after;
    }
  }
  return out.masked();
}

}  // namespace

std::string mask_secrets(const std::string& line) {
  MaskedLine out(line);
  if (!mask_into(line, out)) return line;
  return out.finish();
}

std::string mask_secrets(std::string&& line) {
  MaskedLine out(line);
  if (!mask_into(line, out)) return std::move(line);
  return out.finish();
}

}  // namespace lanternhop
