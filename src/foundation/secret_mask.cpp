// Masking of credentials in log lines: the spans to hide are gathered first (by
// the name rules, then the known values), then the line is copied around them.
#include "foundation/secret_mask.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ascii_case.h"
#include "foundation/hex_digit.h"
#include "foundation/known_secrets.h"
#include "foundation/log_value_cut.h"

namespace lanternhop {
namespace {

constexpr std::array<std::string_view, 5> kSecretNames = {"pwd", "password", "passwordhash", "response",
                                                          "phpsessid"};
constexpr std::size_t kLongestSecretName = [] {
  std::size_t longest = 0;
  for (auto name : kSecretNames) longest = std::max(longest, name.size());
  return longest;
}();
// How far past a secret form field's name its value attribute is looked for.
constexpr std::size_t kTagReach = 1024;

struct Span {
  std::size_t start;
  std::size_t end;
};

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// A character that may stand inside a parameter name: one before a name makes it
// part of a longer name ("swordpwd").
bool in_names(char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '-' || c == '.'; }

// The character the escape "%XX" at `at` stands for, or nullopt when none stands there.
std::optional<char> escape_at(std::string_view text, std::size_t at) {
  if (at + 2 >= text.size() || text[at] != '%') return std::nullopt;
  int high = hex_digit_value(text[at + 1]);
  int low = hex_digit_value(text[at + 2]);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<char>(high * 16 + low);
}

bool same_letters(std::string_view text, std::size_t at, std::string_view lower) {
  if (at > text.size() || text.size() - at < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i)
    if (ascii_lower(text[at + i]) != lower[i]) return false;
  return true;
}

// A name may start at `at`: at the start, or after a character (written as it is
// or percent-encoded) that no name holds, or after an escaped line break of a
// quoted text ("\npwd=").
bool starts_name(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  if (at >= 3) {
    if (std::optional<char> before = escape_at(text, at - 3)) return !in_names(*before);
  }
  if (at >= 2 && text[at - 2] == '\\' && (text[at - 1] == 'n' || text[at - 1] == 'r' || text[at - 1] == 't'))
    return true;
  return !in_names(text[at - 1]);
}

// A cut value's mark ends what it cut, so that hiding the value leaves the mark.
bool starts_cut_mark(std::string_view text, std::size_t at) {
  return text[at] == '.' && text.substr(at, kCutMarkStart.size()) == kCutMarkStart;
}

bool ends_value(char c) {
  switch (c) {
    case '&': case '#': case ';': case '"': case '\'': case ']': case ')': case '}': case '|': case ',':
    case '<': case '>': case '\\': case ' ': case '\t': case '\n': case '\r':
      return true;
    default:
      return false;
  }
}

// The end of an unquoted value starting at `at`. In a URI that stands encoded inside
// another one ("next=inventory.php%3Fpwd%3D..."), an escaped separator ends it too.
std::size_t value_end(std::string_view text, std::size_t at, bool encoded) {
  for (; at < text.size(); ++at) {
    char c = text[at];
    if (ends_value(c) || starts_cut_mark(text, at)) return at;
    if (encoded && c == '%') {
      std::optional<char> escaped = escape_at(text, at);
      if (escaped && (ends_value(*escaped) || *escaped == '=')) return at;
    }
  }
  return text.size();
}

// The length of the secret name that starts at `at` in plain letters, or 0. The
// longest name wins, so "passwordhash" is not read as "password" followed by "hash".
std::size_t secret_name_at(std::string_view text, std::size_t at) {
  std::size_t found = 0;
  for (auto name : kSecretNames)
    if (name.size() > found && same_letters(text, at, name)) found = name.size();
  return found;
}

// name=value: a secret's name, its letters as they are or percent-encoded
// ("p%77d"), then "=" or "%3D"; the game and PHP decode names, so an encoded one is
// the same field. The span of the value, or nullopt.
std::optional<Span> name_value_at(std::string_view text, std::size_t at) {
  char letters[kLongestSecretName];
  std::size_t length = 0;
  std::size_t pos = at;
  bool encoded = at >= 3 && escape_at(text, at - 3).has_value();
  while (pos < text.size()) {
    std::optional<char> escaped = escape_at(text, pos);
    char c = escaped ? *escaped : text[pos];
    std::size_t width = escaped ? 3 : 1;
    if (c == '=') {
      if (length == 0) return std::nullopt;
      std::string_view name(letters, length);
      if (std::find(kSecretNames.begin(), kSecretNames.end(), name) == kSecretNames.end()) return std::nullopt;
      std::size_t start = pos + width;
      return Span{start, value_end(text, start, encoded || escaped)};
    }
    if (!is_letter(c) || length == kLongestSecretName) return std::nullopt;
    letters[length++] = ascii_lower(c);
    pos += width;
  }
  return std::nullopt;
}

// The end of a quoted text whose first character is at `at`: the position of the
// closing quote, skipping backslash escapes; the end of the text when it is not closed.
std::size_t quoted_end(std::string_view text, std::size_t at) {
  while (at < text.size() && text[at] != '"' && !starts_cut_mark(text, at)) at += text[at] == '\\' ? 2 : 1;
  return std::min(at, text.size());
}

// As quoted_end for a JSON text that is itself inside a quoted text, where its quotes
// stand as \" and its own escapes are doubled: the inner text closes at a run of
// backslashes whose count is 1 more than a multiple of 4, followed by a quote.
std::size_t escaped_quoted_end(std::string_view text, std::size_t at) {
  while (at < text.size() && text[at] != '"' && !starts_cut_mark(text, at)) {
    if (text[at] != '\\') {
      ++at;
      continue;
    }
    std::size_t run = 0;
    while (at + run < text.size() && text[at + run] == '\\') ++run;
    if (at + run < text.size() && text[at + run] == '"' && run % 4 == 1) return at + run - 1;
    at += run + 1;
  }
  return std::min(at, text.size());
}

// Skips blanks and line breaks, written as they are or, inside a quoted text, as escapes.
std::size_t skip_space(std::string_view text, std::size_t at, bool escaped) {
  for (;;) {
    if (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
      ++at;
    } else if (escaped && at + 1 < text.size() && text[at] == '\\' &&
               (text[at + 1] == 'n' || text[at + 1] == 'r' || text[at + 1] == 't')) {
      at += 2;
    } else {
      return at;
    }
  }
}

// "name" : "value" of a JSON text, or \"name\" : \"value\" of one inside a quoted
// text; `after` is just past the name's letters. The span of the string value, or nullopt.
std::optional<Span> json_member_at(std::string_view text, std::size_t name_start, std::size_t after) {
  std::string_view quote;
  if (name_start >= 2 && text.substr(name_start - 2, 2) == "\\\"") {
    quote = "\\\"";
  } else if (name_start >= 1 && text[name_start - 1] == '"') {
    quote = "\"";
  } else {
    return std::nullopt;
  }
  bool escaped = quote.size() == 2;
  if (text.substr(after, quote.size()) != quote) return std::nullopt;
  std::size_t at = skip_space(text, after + quote.size(), escaped);
  if (at >= text.size() || text[at] != ':') return std::nullopt;
  at = skip_space(text, at + 1, escaped);
  if (text.substr(at, quote.size()) != quote) return std::nullopt;
  std::size_t start = at + quote.size();
  return Span{start, escaped ? escaped_quoted_end(text, start) : quoted_end(text, start)};
}

// ("name","value") of a pairs list text.
std::optional<Span> pair_at(std::string_view text, std::size_t name_start, std::size_t after) {
  if (name_start < 2 || text.substr(name_start - 2, 2) != "(\"" || text.substr(after, 3) != "\",\"")
    return std::nullopt;
  return Span{after + 3, quoted_end(text, after + 3)};
}

// The quote that stands at `at` in an HTML attribute: ", ' or \" inside a quoted text.
std::string_view attribute_quote_at(std::string_view text, std::size_t at) {
  if (at < text.size() && (text[at] == '"' || text[at] == '\'')) return text.substr(at, 1);
  if (text.substr(at, 2) == "\\\"") return "\\\"";
  return {};
}

// The span of an attribute value that starts at `at`, quoted or not.
Span attribute_value(std::string_view text, std::size_t at) {
  std::string_view quote = attribute_quote_at(text, at);
  if (quote.empty()) {
    std::size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '>' && text[end] != '\t' && text[end] != '\n' &&
           text[end] != '\r' && !starts_cut_mark(text, end))
      ++end;
    return Span{at, end};
  }
  std::size_t start = at + quote.size();
  // The cut mark is looked for only up to the closing quote: a page of many such
  // fields would otherwise be searched to its end once for each of them.
  std::size_t end = std::min(text.find(quote, start), text.size());
  std::size_t mark = text.substr(start, end - start).find(kCutMarkStart);
  return Span{start, mark == std::string_view::npos ? end : start + mark};
}

// A form field of an HTML page named after a secret (name=pwd, name="pwd"), whose
// value attribute follows in the same tag. The span of that value, or nullopt.
std::optional<Span> form_field_at(std::string_view text, std::size_t name_start, std::size_t after) {
  std::string_view quote;
  if (name_start >= 2 && text.substr(name_start - 2, 2) == "\\\"") {
    quote = "\\\"";
  } else if (name_start >= 1 && (text[name_start - 1] == '"' || text[name_start - 1] == '\'')) {
    quote = text.substr(name_start - 1, 1);
  }
  std::size_t attribute = name_start - quote.size();
  if (attribute < 5 || !same_letters(text, attribute - 5, "name=") || !starts_name(text, attribute - 5))
    return std::nullopt;
  if (quote.empty()) {
    if (after < text.size() && text[after] != ' ' && text[after] != '>' && text[after] != '/' &&
        text[after] != '\t' && text[after] != '\n')
      return std::nullopt;
  } else if (text.substr(after, quote.size()) != quote) {
    return std::nullopt;
  }
  std::size_t reach = std::min(text.size(), after + kTagReach);
  for (std::size_t at = after; at + 6 <= reach && text[at] != '>' && text[at] != '<'; ++at) {
    bool after_space = text[at - 1] == ' ' || text[at - 1] == '\t' || text[at - 1] == '\n' ||
                       text[at - 1] == '"' || text[at - 1] == '\'';
    if (after_space && same_letters(text, at, "value=")) return attribute_value(text, at + 6);
  }
  return std::nullopt;
}

// Every span a name rule hides, in increasing order.
void gather_named(std::string_view text, std::vector<Span>& spans) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Every name starts with p or r, written as it is or percent-encoded: most
    // characters are ruled out here.
    char first = ascii_lower(text[i]);
    if (first != 'p' && first != 'r' && first != '%') {
      ++i;
      continue;
    }
    if (starts_name(text, i)) {
      if (std::optional<Span> value = name_value_at(text, i)) {
        spans.push_back(*value);
        i = std::max(value->end, i + 1);
        continue;
      }
    }
    std::size_t name = secret_name_at(text, i);
    if (name == 0) {
      ++i;
      continue;
    }
    std::size_t after = i + name;
    std::optional<Span> value = pair_at(text, i, after);
    if (!value) value = json_member_at(text, i, after);
    if (!value) value = form_field_at(text, i, after);
    if (value) {
      spans.push_back(*value);
      i = std::max(value->end, after);
    } else {
      i = after;
    }
  }
}

// A few values are searched for one by one (a vectorised search each); more, in
// one pass that stops only at the bytes some value starts with.
constexpr std::size_t kSearchedOneByOne = 4;

void gather_known(std::string_view text, std::vector<Span>& spans) {
  const KnownSecretForms& known = known_secret_forms();
  if (known.forms.size() <= kSearchedOneByOne) {
    for (const std::string& form : known.forms)
      for (std::size_t at = text.find(form); at != std::string_view::npos; at = text.find(form, at + form.size()))
        spans.push_back(Span{at, at + form.size()});
    return;
  }
  for (std::size_t at = 0; at + 1 < text.size(); ++at) {
    if (!known.pairs[KnownSecretForms::pair_slot(text[at], text[at + 1])]) continue;
    for (std::size_t index : known.starting[static_cast<unsigned char>(text[at])]) {
      const std::string& form = known.forms[index];
      if (text.substr(at, form.size()) == form) {
        // The longest here; one that starts inside it is looked for all the same.
        spans.push_back(Span{at, at + form.size()});
        break;
      }
    }
  }
}

// The spans to hide, sorted and merged; none when the line holds no secret.
std::vector<Span> secret_spans(std::string_view text) {
  std::vector<Span> spans;
  gather_named(text, spans);
  // Named spans come in order and never overlap; known values may fall anywhere.
  std::size_t named = spans.size();
  gather_known(text, spans);
  if (spans.size() != named) {
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    std::vector<Span> merged;
    for (const Span& span : spans) {
      if (!merged.empty() && span.start <= merged.back().end)
        merged.back().end = std::max(merged.back().end, span.end);
      else
        merged.push_back(span);
    }
    spans = std::move(merged);
  }
  std::erase_if(spans, [](const Span& span) { return span.end <= span.start; });
  return spans;
}

std::string masked(std::string_view text, const std::vector<Span>& spans) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const Span& span : spans) {
    out.append(text.substr(copied, span.start - copied));
    out += kSecretMask;
    copied = span.end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string mask_secrets(const std::string& line) {
  std::vector<Span> spans = secret_spans(line);
  if (spans.empty()) return line;
  return masked(line, spans);
}

std::string mask_secrets(std::string&& line) {
  std::vector<Span> spans = secret_spans(line);
  if (spans.empty()) return std::move(line);
  return masked(line, spans);
}

}  // namespace lanternhop
