// A recursive-descent JSON reader (RFC 8259 grammar) with bounded nesting, exact
// numbers, and error messages that say where and what went wrong.
#include "foundation/json_reader.h"

#include <cstdint>
#include <cstdio>

namespace lanternhop {
namespace {

// Each level adds an any() call and an object() or array() call to the stack, so this limit bounds
// the recursion whatever the input.
constexpr int kMaxNesting = 512;
// A number with more digits than this before the point (1e400 or more) is
// refused: written out whole it would be an absurd text.
constexpr std::int64_t kMaxMagnitudeDigits = 400;
// Exponent literals are read up to this size; beyond it the value is out of range
// in either direction anyway.
constexpr std::int64_t kExponentCap = 1'000'000'000;

// Thrown by Reader::fail and caught in read(). It holds only a byte offset; the line and column
// are worked out in message(), so a successful read never pays for them.
struct JsonError {
  std::size_t offset;
  std::string what;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char* kind_name(const JsonValue& value) {
  if (value.is_null()) return "null";
  if (value.is_bool()) return "a Boolean";
  if (value.is_number()) return "a number";
  if (value.is_string()) return "a string";
  if (value.is_array()) return "an array";
  return "an object";
}

// All parsing methods share the cursor pos_. Each is entered with pos_ on the first character of
// its construct, with white space already skipped, and leaves it just past the last one. Errors
// leave by exception, so no method has a failure result to check.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The whole text as one value; throws JsonError.
  JsonValue whole() {
    skip_space();
    JsonValue value = any(0);
    skip_space();
    if (pos_ < text_.size()) fail("unexpected " + describe_here() + " after the JSON value");
    return value;
  }

  std::string message(const JsonError& error) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < error.offset && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return "Invalid JSON at line " + std::to_string(line) + ", column " +
           std::to_string(error.offset - line_start + 1) + ": " + error.what;
  }

 private:
  // The error is placed at the current pos_, so a caller that wants another spot must move pos_
  // before calling.
  [[noreturn]] void fail(std::string what) const { throw JsonError{pos_, std::move(what)}; }

  std::string describe_here() const {
    if (pos_ >= text_.size()) return "end of text";
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    // Only visible ASCII is quoted as it stands; a space, a control character or a byte above 126
    // is shown in hex, such as "byte 0x0A" for a newline.
    if (c > 32 && c < 127) return std::string("character '") + static_cast<char>(c) + "'";
    char code[8];
    std::snprintf(code, sizeof code, "0x%02X", c);
    return std::string("byte ") + code;
  }

  void skip_space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }

  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  // Chooses the parser from the first character alone. `depth` is the number of arrays and objects
  // already open around the value; only '{' and '[' raise it.
  JsonValue any(int depth) {
    if (pos_ >= text_.size()) fail("the text ends where a value should start");
    char c = text_[pos_];
    switch (c) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return JsonValue(string());
      case 't':
        literal("true");
        return JsonValue(true);
      case 'f':
        literal("false");
        return JsonValue(false);
      case 'n':
        literal("null");
        return JsonValue();
      default:
        if (c == '-' || is_digit(c)) return JsonValue(number());
        fail("unexpected " + describe_here() + " where a value should start");
    }
  }

  void literal(std::string_view word) {
    // substr stops at the end of the text, so a cut-off "tr" simply compares unequal. What follows
    // the word is left to the caller: in "truex" the x is refused there.
    if (text_.substr(pos_, word.size()) != word) fail("unexpected " + describe_here() + " where a value should start");
    pos_ += word.size();
  }

  JsonValue object(int depth) {
    // Checked before the brace is consumed, so the error points at the bracket that goes one level
    // too deep.
    if (depth > kMaxNesting) fail("arrays and objects nested deeper than " + std::to_string(kMaxNesting) + " levels");
    ++pos_;  // '{'
    JsonValue::Object members;
    skip_space();
    // The empty object is handled only here. After a comma the loop insists on a quoted name, so a
    // trailing comma as in {"a":1,} is refused.
    if (at('}')) {
      ++pos_;
      return JsonValue(std::move(members));
    }
    while (true) {
      skip_space();
      if (!at('"')) fail("expected a member name in double quotes, found " + describe_here());
      std::string name = string();
      skip_space();
      if (!at(':')) fail("expected ':' after a member name, found " + describe_here());
      ++pos_;
      skip_space();
      JsonValue value = any(depth);
      members.emplace_back(std::move(name), std::move(value));
      skip_space();
      if (at(',')) {
        ++pos_;
        continue;
      }
      if (at('}')) {
        ++pos_;
        return JsonValue(std::move(members));
      }
      fail("expected ',' or '}' after an object member, found " + describe_here());
    }
  }

  JsonValue array(int depth) {
    if (depth > kMaxNesting) fail("arrays and objects nested deeper than " + std::to_string(kMaxNesting) + " levels");
    ++pos_;  // '['
    JsonValue::Array elements;
    skip_space();
    // As with objects, ']' is accepted here or after an element but not after a comma: in [1,]
    // any() meets the ']' and fails.
    if (at(']')) {
      ++pos_;
      return JsonValue(std::move(elements));
    }
    while (true) {
      skip_space();
      elements.push_back(any(depth));
      skip_space();
      if (at(',')) {
        ++pos_;
        continue;
      }
      if (at(']')) {
        ++pos_;
        return JsonValue(std::move(elements));
      }
      fail("expected ',' or ']' after an array element, found " + describe_here());
    }
  }

  // Raw bytes other than the quote and the backslash stand for themselves, control
  // characters included: the game's texts are taken as they come.
  std::string string() {
    // Kept so that an unclosed string is reported at its opening quote rather than at the end of
    // the text.
    std::size_t start = pos_;
    ++pos_;  // '"'
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) {
        pos_ = start;
        fail("a string is not closed by a double quote");
      }
      char c = text_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) fail("the text ends inside an escape");
      char e = text_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u':
          out += static_cast<char>(unicode_escape() & 0xFF);
          break;
        default:
          // Steps back onto the character after the backslash, so that both the offset and
          // describe_here() refer to it.
          --pos_;
          fail("invalid escape in a string: a backslash followed by " + describe_here());
      }
    }
  }

  // Entered with pos_ just past the 'u'. Takes exactly four digits of either case, so the result
  // is at most 0xFFFF; pos_ moves only after a valid digit, which leaves an error on the offending
  // character.
  unsigned unicode_escape() {
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= text_.size()) fail("the text ends inside a \\u escape");
      char h = text_[pos_];
      unsigned digit;
      if (is_digit(h)) {
        digit = static_cast<unsigned>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        digit = static_cast<unsigned>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        digit = static_cast<unsigned>(h - 'A' + 10);
      } else {
        fail("expected four hexadecimal digits after \\u, found " + describe_here());
      }
      code = code * 16 + digit;
      ++pos_;
    }
    return code;
  }

  // Gathers whole and fraction digits into one integer text and corrects the exponent for the
  // point, so nothing is rounded. 12.50e3 gives digits "1250" and exponent 3 - 2 = 1, which
  // make_json_number turns into "125" with exponent 2.
  JsonNumber number() {
    std::size_t start = pos_;
    bool negative = at('-');
    if (negative) ++pos_;
    if (!(pos_ < text_.size() && is_digit(text_[pos_]))) fail("expected a digit in a number, found " + describe_here());
    std::string digits;
    if (at('0')) {
      ++pos_;
      digits = "0";
      // A lone 0 is a complete whole part, so 0.5 and 0e1 pass and 01 is refused.
      if (pos_ < text_.size() && is_digit(text_[pos_])) fail("a number may not have a leading zero");
    } else {
      while (pos_ < text_.size() && is_digit(text_[pos_])) digits += text_[pos_++];
    }
    std::int64_t fraction_digits = 0;
    if (at('.')) {
      ++pos_;
      if (!(pos_ < text_.size() && is_digit(text_[pos_])))
        fail("expected a digit after the decimal point, found " + describe_here());
      while (pos_ < text_.size() && is_digit(text_[pos_])) {
        digits += text_[pos_++];
        ++fraction_digits;
      }
    }
    std::int64_t exponent = 0;
    if (at('e') || at('E')) {
      ++pos_;
      // The sign must be noted before the next line steps over it.
      bool exponent_negative = at('-');
      if (at('-') || at('+')) ++pos_;
      if (!(pos_ < text_.size() && is_digit(text_[pos_])))
        fail("expected a digit in the exponent, found " + describe_here());
      while (pos_ < text_.size() && is_digit(text_[pos_])) {
        // Digits past the cap are consumed but not added, so the exponent stays below 10^10 and
        // cannot overflow, however long its text is.
        if (exponent < kExponentCap) exponent = exponent * 10 + (text_[pos_] - '0');
        ++pos_;
      }
      if (exponent_negative) exponent = -exponent;
    }
    JsonNumber n = make_json_number(negative, std::move(digits), exponent - fraction_digits);
    // Digits plus exponent count the places before the point: 1e399 gives 400 and passes, 1e400
    // gives 401 and is refused. Very small numbers are not limited here.
    if (n.coefficient != "0" &&
        static_cast<std::int64_t>(n.coefficient.size()) + n.exponent > kMaxMagnitudeDigits) {
      // Goes back so that the error points at the start of the number, not past its end.
      pos_ = start;
      fail("the number is too large (1e" + std::to_string(kMaxMagnitudeDigits) + " or more)");
    }
    return n;
  }

  // A view, not a copy: the caller's text must outlive the Reader.
  std::string_view text_;
  std::size_t pos_ = 0;
};

JsonReadResult read(std::string_view text, bool document_only) {
  // Declared outside the try block because the handler needs it to turn the offset into a line and
  // column.
  Reader reader(text);
  try {
    JsonValue value = reader.whole();
    // The text has parsed correctly by now, so this refusal names the kind of value found and
    // gives no position.
    if (document_only && !value.is_object() && !value.is_array())
      return {std::nullopt, "Invalid JSON: the text must hold an object or an array, not " +
                                std::string(kind_name(value))};
    return {std::move(value), ""};
  } catch (const JsonError& error) {
    return {std::nullopt, reader.message(error)};
  }
}

}  // namespace

JsonReadResult read_json_value(std::string_view text) { return read(text, false); }
JsonReadResult read_json_document(std::string_view text) { return read(text, true); }

}  // namespace lanternhop
