// The compact JSON writer and its number form (shortest round-trip digits of the
// double from std::to_chars, laid out in plain or exponent form).
#include "foundation/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace lanternhop {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The shortest digits that read back as `value`, and the decimal exponent e such
// that |value| = 0.d1d2… × 10^e.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

ShortestDigits shortest_digits(double value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  ShortestDigits out;
  if (!text.empty() && text.front() == '-') {
    out.negative = true;
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  for (char c : text.substr(0, e))
    if (c != '.') out.digits += c;
  out.exponent = std::atoi(std::string(text.substr(e + 1)).c_str()) + 1;
  return out;
}

std::string double_text(double value) {
  ShortestDigits d = shortest_digits(value);
  std::string out = d.negative ? "-" : "";
  if (d.exponent >= 0 && d.exponent <= 7) {
    if (d.exponent == 0) return out + "0." + d.digits;
    std::size_t whole = static_cast<std::size_t>(d.exponent);
    if (d.digits.size() < whole) d.digits.append(whole - d.digits.size(), '0');
    std::string fraction = d.digits.substr(whole);
    return out + d.digits.substr(0, whole) + "." + (fraction.empty() ? "0" : fraction);
  }
  std::string rest = d.digits.substr(1);
  return out + d.digits[0] + "." + (rest.empty() ? "0" : rest) + "e" + std::to_string(d.exponent - 1);
}

// The escape of a byte that JSON strings cannot hold as it is, or nullptr.
const char* escape_of(char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

// The text being written, which never grows past its bound: a piece that would take
// it there is left out and the text marked too long, and writing ends soon after.
class Output {
 public:
  explicit Output(std::size_t max_length) : max_length_(max_length) {}

  void add(std::string_view piece) {
    if (too_long_ || piece.size() > max_length_ - text_.size()) {
      too_long_ = true;
      return;
    }
    text_.append(piece);
  }
  void add(char c) { add(std::string_view(&c, 1)); }

  bool too_long() const { return too_long_; }
  std::string& text() { return text_; }

 private:
  std::size_t max_length_;
  std::string text_;
  bool too_long_ = false;
};

void write_string(const std::string& text, Output& out) {
  out.add('"');
  // Runs of bytes that need no escape, nearly all of a text, are copied whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size() && !out.too_long(); ++i) {
    char c = text[i];
    if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 32) continue;
    out.add(std::string_view(text).substr(run, i - run));
    run = i + 1;
    if (const char* escape = escape_of(c)) {
      out.add(escape);
    } else {
      const char code[] = {'\\', 'u', '0', '0', kHexDigits[(c >> 4) & 0xF], kHexDigits[c & 0xF]};
      out.add(std::string_view(code, sizeof code));
    }
  }
  out.add(std::string_view(text).substr(run));
  out.add('"');
}

void write(const JsonValue& value, Output& out) {
  if (value.is_null()) {
    out.add("null");
  } else if (value.is_bool()) {
    out.add(value.as_bool() ? "true" : "false");
  } else if (value.is_number()) {
    out.add(json_number_text(value.as_number()));
  } else if (value.is_string()) {
    write_string(value.as_string(), out);
  } else if (value.is_array()) {
    out.add('[');
    bool first = true;
    for (const JsonValue& element : value.as_array()) {
      if (out.too_long()) return;
      if (!first) out.add(',');
      first = false;
      write(element, out);
    }
    out.add(']');
  } else {
    out.add('{');
    bool first = true;
    for (const auto& [name, member] : value.as_object()) {
      if (out.too_long()) return;
      if (!first) out.add(',');
      first = false;
      write_string(name, out);
      out.add(':');
      write(member, out);
    }
    out.add('}');
  }
}

}  // namespace

std::string json_number_text(const JsonNumber& number) {
  JsonNumber n = make_json_number(number.negative, number.coefficient, number.exponent);
  if (n.exponent >= 0) {
    std::string out = n.negative ? "-" : "";
    return out + n.coefficient + std::string(static_cast<std::size_t>(n.exponent), '0');
  }
  double value = json_number_to_double(n);
  if (std::isinf(value)) {
    // Beyond the double range a fraction is meaningless to a double; the exact value
    // in exponent form keeps the text valid JSON.
    std::string rest = n.coefficient.substr(1);
    std::int64_t exponent = n.exponent + static_cast<std::int64_t>(rest.size());
    return (n.negative ? "-" : "") + n.coefficient.substr(0, 1) + "." + (rest.empty() ? "0" : rest) + "e" +
           std::to_string(exponent);
  }
  return double_text(value);
}

std::string write_json(const JsonValue& value) {
  Output out(std::string().max_size());
  write(value, out);
  return std::move(out.text());
}

std::optional<std::string> write_json_within(const JsonValue& value, std::size_t max_length) {
  Output out(max_length);
  write(value, out);
  if (out.too_long()) return std::nullopt;
  return std::move(out.text());
}

}  // namespace lanternhop
