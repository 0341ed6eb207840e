// Quoted texts and the reader of the text form: a small lexer for its tokens and a
// parser into an untyped syntax tree that the typed readers in the header convert.
#include "foundation/text_form.h"

#include <array>
#include <cstdio>

#include "foundation/hex_digit.h"

namespace lanternhop {
namespace {

// Indexed by the byte itself, so the order of the entries is the mapping: entry 10 is "n", which
// prints a line feed as \n. The one-letter entries are read back through kSingle in lex_escape,
// the longer ones through kEscapeNames.
constexpr std::array<const char*, 32> kControlNames = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a",   "b",   "t",  "n",  "v",  "f",  "r",  "SO",  "SI",
    "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US"};

// The names a reader accepts after a backslash. "SOH" comes before "SO" so that the
// longest name wins, which is why the printer writes \SO\&H.
struct EscapeName {
  const char* name;
  unsigned char code;
};
// Searched from front to back, and the first match wins. It holds more names than the printer
// writes: \LF and \n both read as byte 10, and \SP reads as a blank.
constexpr std::array<EscapeName, 34> kEscapeNames = {{
    {"NUL", 0},  {"SOH", 1},  {"STX", 2},  {"ETX", 3},  {"EOT", 4},  {"ENQ", 5},  {"ACK", 6},
    {"BEL", 7},  {"BS", 8},   {"HT", 9},   {"LF", 10},  {"VT", 11},  {"FF", 12},  {"CR", 13},
    {"SO", 14},  {"SI", 15},  {"DLE", 16}, {"DC1", 17}, {"DC2", 18}, {"DC3", 19}, {"DC4", 20},
    {"NAK", 21}, {"SYN", 22}, {"ETB", 23}, {"CAN", 24}, {"EM", 25},  {"SUB", 26}, {"ESC", 27},
    {"FS", 28},  {"GS", 29},  {"RS", 30},  {"US", 31},  {"SP", 32},  {"DEL", 127},
}};

// Deeper bracket nesting than this is refused rather than risking the stack.
constexpr int kMaxNesting = 512;
// The largest character code an escape may name; codes above 255 keep their low
// 8 bits, as every text of the system is one byte per character.
constexpr std::uint32_t kMaxCharCode = 0x10FFFF;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word_char(char c) { return is_word_start(c) || is_digit(c) || c == '\''; }
bool is_symbol_char(char c) {
  return std::string_view("!@#$%&*+./<=>?\\^|:-~").find(c) != std::string_view::npos;
}
// Expects a character already checked as a digit of its base; anything else gives a meaningless
// number. 'F' and 'f' both give 15.
int digit_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

using text_form_detail::Node;

struct Token {
  enum class Kind { End, Open, Close, OpenList, CloseList, Comma, Minus, Integer, Text, Word, Invalid };
  Kind kind = Kind::End;
  std::size_t end = 0;  // offset just after the token
  Node value;           // Integer, Text, Word
};

// Recursive descent with one token of lookahead. A failure at any level travels up as nullopt and
// nothing is retried. The text is only viewed, so it must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<Node> parse_whole() {
    std::optional<Node> node = expression(0);
    if (!node) return std::nullopt;
    // A token that was only peeked at does not move consumed_, so the rest starts right after the
    // value's last token. "3\n" passes, while "3 " and "3\n\n" are refused.
    std::string_view rest = text_.substr(consumed_);
    if (!rest.empty() && rest != "\n") return std::nullopt;
    return node;
  }

 private:
  // expression := word atom | word | atom
  std::optional<Node> expression(int depth) {
    if (peek().kind == Token::Kind::Word) {
      Node word = take().value;
      if (!starts_atom(peek().kind)) return word;
      // An atom and not an expression, so a word takes one argument and applications nest only
      // through parentheses. "Just (Just 3)" reads, but in "Just Just 3" the second word becomes
      // the argument and the 3 is left over, which parse_whole refuses.
      std::optional<Node> argument = atom(depth);
      if (!argument) return std::nullopt;
      // The word's node is reused, so its text stays as the name of the application. Applied nodes
      // get exactly one item here, and the typed readers take items[0] without checking.
      word.kind = Node::Kind::Applied;
      word.items.push_back(std::move(*argument));
      return word;
    }
    return atom(depth);
  }

  static bool starts_atom(Token::Kind kind) {
    switch (kind) {
      case Token::Kind::Open:
      case Token::Kind::OpenList:
      case Token::Kind::Minus:
      case Token::Kind::Integer:
      case Token::Kind::Text:
      case Token::Kind::Word:
        return true;
      default:
        return false;
    }
  }

  // atom := integer | "-" integer | text | word | "(" expression ")" | tuple | list
  std::optional<Node> atom(int depth) {
    Token token = take();
    switch (token.kind) {
      case Token::Kind::Integer:
      case Token::Kind::Text:
      case Token::Kind::Word:
        return std::move(token.value);
      case Token::Kind::Minus: {
        // White space may stand between the sign and the digits, so "- 3" reads as -3.
        Token number = take();
        if (number.kind != Token::Kind::Integer) return std::nullopt;
        // Sign and magnitude stay apart because the magnitude of the smallest 64-bit integer,
        // 9223372036854775808, does not fit the signed type. The range check waits until the
        // target type is known.
        number.value.negative = true;
        return std::move(number.value);
      }
      case Token::Kind::Open:
        return bracketed(depth + 1, Token::Kind::Close, Node::Kind::Tuple);
      case Token::Kind::OpenList:
        return bracketed(depth + 1, Token::Kind::CloseList, Node::Kind::List);
      default:
        return std::nullopt;
    }
  }

  // After "(" or "[": the comma-separated expressions up to the closing bracket. A
  // single expression in parentheses is only grouped; "()" is not a value.
  std::optional<Node> bracketed(int depth, Token::Kind close, Node::Kind kind) {
    // Depth grows by one for each open bracket and not for words or elements, so 512 nested
    // brackets are read and the 513th is refused.
    if (depth > kMaxNesting) return std::nullopt;
    Node node;
    node.kind = kind;
    // The empty list needs its own case because the loop below demands an expression first. For
    // the same reason a trailing comma, as in "[1,]", is refused.
    if (kind == Node::Kind::List && peek().kind == close) {
      take();
      return node;
    }
    while (true) {
      std::optional<Node> element = expression(depth);
      if (!element) return std::nullopt;
      node.items.push_back(std::move(*element));
      Token separator = take();
      if (separator.kind == close) break;
      if (separator.kind != Token::Kind::Comma) return std::nullopt;
    }
    // The inner node replaces the tuple, so "(3)" is the same as "3". A pair or triple keeps its
    // Tuple node.
    if (kind == Node::Kind::Tuple && node.items.size() == 1) return std::move(node.items[0]);
    return node;
  }

  // Lexes at most once per token: the result is kept until take() hands it out. The reference is
  // good only until then.
  const Token& peek() {
    if (!peeked_) {
      lookahead_ = lex(consumed_);
      peeked_ = true;
    }
    return lookahead_;
  }

  Token take() {
    peek();
    peeked_ = false;
    // End and Invalid leave the position alone. An Invalid token may carry an end of 0, which
    // would send the parser back to the start of the text.
    if (lookahead_.kind != Token::Kind::End && lookahead_.kind != Token::Kind::Invalid)
      consumed_ = lookahead_.end;
    // The stored token is emptied by the move. That is harmless because peeked_ is already false,
    // so the next peek() lexes a new one.
    return std::move(lookahead_);
  }

  // Works from the given position and changes no parser state, which is what lets peek() look
  // ahead without consuming.
  Token lex(std::size_t pos) const {
    while (pos < text_.size() && is_space(text_[pos])) ++pos;
    Token token;
    if (pos >= text_.size()) {
      token.end = pos;
      return token;
    }
    char c = text_[pos];
    auto punctuation = [&](Token::Kind kind) {
      token.kind = kind;
      token.end = pos + 1;
      return token;
    };
    switch (c) {
      case '(':
        return punctuation(Token::Kind::Open);
      case ')':
        return punctuation(Token::Kind::Close);
      case '[':
        return punctuation(Token::Kind::OpenList);
      case ']':
        return punctuation(Token::Kind::CloseList);
      case ',':
        return punctuation(Token::Kind::Comma);
      case '"':
        return lex_text(pos);
      default:
        break;
    }
    // A number ends at the first character outside its base, with no separator needed: "12ab"
    // gives the integer 12 and then the word "ab".
    if (is_digit(c)) return lex_integer(pos);
    if (is_word_start(c)) {
      std::size_t end = pos + 1;
      while (end < text_.size() && is_word_char(text_[end])) ++end;
      token.kind = Token::Kind::Word;
      token.value.kind = Node::Kind::Word;
      token.value.text = std::string(text_.substr(pos, end - pos));
      token.end = end;
      return token;
    }
    if (is_symbol_char(c)) {
      // A run of symbol characters is one token; only a lone "-" means anything here.
      std::size_t end = pos;
      while (end < text_.size() && is_symbol_char(text_[end])) ++end;
      token.kind = end == pos + 1 && c == '-' ? Token::Kind::Minus : Token::Kind::Invalid;
      token.end = end;
      return token;
    }
    token.kind = Token::Kind::Invalid;
    return token;
  }

  Token lex_integer(std::size_t pos) const {
    Token token;
    token.kind = Token::Kind::Integer;
    token.value.kind = Node::Kind::Integer;
    unsigned base = 10;
    // The prefix counts only when a digit of its base follows. "0x1F" skips two characters and
    // reads 31, while "0x" alone is the integer 0 followed by the word "x".
    if (text_[pos] == '0' && pos + 2 < text_.size()) {
      char marker = text_[pos + 1];
      char first = text_[pos + 2];
      if ((marker == 'x' || marker == 'X') && is_hex_digit(first)) base = 16;
      if ((marker == 'o' || marker == 'O') && is_octal(first)) base = 8;
      if (base != 10) pos += 2;
    }
    auto in_base = [base](char d) { return base == 16 ? is_hex_digit(d) : base == 8 ? is_octal(d) : is_digit(d); };
    std::uint64_t value = 0;
    bool too_large = false;
    while (pos < text_.size() && in_base(text_[pos])) {
      std::uint64_t digit = static_cast<std::uint64_t>(digit_value(text_[pos]));
      // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next digit
      // of 5 gives exactly 2^64 - 1 and is taken; a 6 lowers the bound to 1844674407370955160 and
      // marks the number too large.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) too_large = true;
      if (!too_large) value = value * base + digit;
      // Digits are still consumed after an overflow, so the token covers the whole number and not
      // just its first part.
      ++pos;
    }
    token.value.magnitude = value;
    token.value.too_large = too_large;
    token.end = pos;
    return token;
  }

  Token lex_text(std::size_t pos) const {
    Token token;
    // Starts as Invalid so that the early returns, for a missing closing quote or a bad escape,
    // report failure without further work.
    token.kind = Token::Kind::Invalid;
    std::string out;
    ++pos;  // the opening quote
    while (true) {
      if (pos >= text_.size()) return token;
      char c = text_[pos++];
      if (c == '"') break;
      if (c != '\\') {
        // Everything except a quote or a backslash is taken as it stands, including raw line feeds
        // and bytes above 127 that the printer would have escaped.
        out += c;
        continue;
      }
      if (!lex_escape(pos, out)) return token;
    }
    token.kind = Token::Kind::Text;
    token.value.kind = Node::Kind::Text;
    token.value.text = std::move(out);
    token.end = pos;
    return token;
  }

  // One escape after its backslash; appends the character it stands for (none for
  // \& and for a gap of white space between two backslashes).
  bool lex_escape(std::size_t& pos, std::string& out) const {
    if (pos >= text_.size()) return false;
    char c = text_[pos];
    // The two strings run in parallel: the character at an index here stands for the one at the
    // same index in kSingleCodes. A change to one needs the same change in the other.
    static constexpr std::string_view kSingle = "abfnrtv\\\"'";
    static constexpr std::string_view kSingleCodes = "\a\b\f\n\r\t\v\\\"'";
    if (std::size_t i = kSingle.find(c); i != std::string_view::npos) {
      out += kSingleCodes[i];
      ++pos;
      return true;
    }
    // Lets an escape end where the next character would otherwise extend it: \200\&1 is byte 200
    // and then "1", while \2001 is a single code.
    if (c == '&') {
      ++pos;
      return true;
    }
    if (is_space(c)) {
      while (pos < text_.size() && is_space(text_[pos])) ++pos;
      if (pos >= text_.size() || text_[pos] != '\\') return false;
      ++pos;
      return true;
    }
    if (c == '^') {
      if (pos + 1 >= text_.size()) return false;
      char control = text_[pos + 1];
      // '@' to '_' are codes 64 to 95, so the result is 0 to 31: \^A gives 1 and \^J gives 10.
      if (control < '@' || control > '_') return false;
      out += static_cast<char>(control - '@');
      pos += 2;
      return true;
    }
    if (is_digit(c) || c == 'o' || c == 'x') {
      unsigned base = 10;
      if (c == 'o') base = 8, ++pos;
      if (c == 'x') base = 16, ++pos;
      std::size_t start = pos;
      std::uint32_t code = 0;
      while (pos < text_.size() &&
             (base == 16 ? is_hex_digit(text_[pos]) : base == 8 ? is_octal(text_[pos]) : is_digit(text_[pos]))) {
        code = code * base + static_cast<std::uint32_t>(digit_value(text_[pos]));
        // Checked after each digit, so code never exceeds 0x10FFFF before the next multiplication
        // and cannot overflow 32 bits, however many digits follow.
        if (code > kMaxCharCode) return false;
        ++pos;
      }
      // Rejects \o and \x without a digit after them. A decimal escape got here by its first
      // digit, so it cannot fail this test.
      if (pos == start) return false;
      // \300 becomes byte 44, a comma.
      out += static_cast<char>(code & 0xFF);
      return true;
    }
    for (const EscapeName& escape : kEscapeNames) {
      if (text_.substr(pos).starts_with(escape.name)) {
        out += static_cast<char>(escape.code);
        pos += std::char_traits<char>::length(escape.name);
        return true;
      }
    }
    return false;
  }

  std::string_view text_;
  std::size_t consumed_ = 0;  // just after the last token taken
  bool peeked_ = false;
  Token lookahead_;
};

}  // namespace

std::string show_string(const std::string& text) {
  std::string out;
  append_show_string(text, out);
  return out;
}

namespace {

// Must be false for every character that show_string_pieces escapes; otherwise a run would carry
// that character through unescaped.
bool stands_for_itself(unsigned char c) { return c >= 32 && c < 127 && c != '"' && c != '\\'; }

// The pieces of show_string(text), in order, each handed to `emit`.
template <class Emit>
void show_string_pieces(std::string_view text, Emit&& emit) {
  // Printing and measuring share this one walk, so show_string_size cannot drift from what
  // append_show_string writes.
  emit(std::string_view("\""));
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The zero at the end of the text is neither 'H' nor a digit, so no \& is written after the
    // last character.
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c == '"') {
      emit(std::string_view("\\\""));
    } else if (c == '\\') {
      emit(std::string_view("\\\\"));
    } else if (c < 32) {
      emit(std::string_view("\\"));
      emit(std::string_view(kControlNames[c]));
      if (c == 14 && next == 'H') emit(std::string_view("\\&"));
    } else if (c == 127) {
      emit(std::string_view("\\DEL"));
    } else if (c > 127) {
      // Room for the backslash, the three digits that each of 128 to 255 has, and the terminating
      // zero. The piece views this local array, so emit must use it before returning.
      char code[5];
      int length = std::snprintf(code, sizeof code, "\\%u", static_cast<unsigned>(c));
      emit(std::string_view(code, static_cast<std::size_t>(length)));
      // Byte 200 before a "1" is written \200\&1, as the reader would otherwise take the "1" into
      // the number.
      if (is_digit(next)) emit(std::string_view("\\&"));
    } else {
      // A run of characters that stand for themselves goes in one piece.
      std::size_t end = i + 1;
      while (end < text.size() && stands_for_itself(static_cast<unsigned char>(text[end]))) ++end;
      emit(text.substr(i, end - i));
      // The loop's own increment then lands on the first character after the run. In ab"c the run
      // is "ab", i becomes 1, and the next round sees the quote.
      i = end - 1;
    }
  }
  emit(std::string_view("\""));
}

}  // namespace

// The two arguments must be different strings: the pieces view text, and growing out could move
// the characters they point to.
void append_show_string(const std::string& text, std::string& out) {
  show_string_pieces(text, [&out](std::string_view piece) { out += piece; });
}

std::size_t show_string_size(std::string_view text) {
  std::size_t size = 0;
  // Adds up the lengths only: an "a" and a line feed give 1 + 1 + 1 + 1 + 1 = 5, for the quotes,
  // the "a", the backslash and the "n".
  show_string_pieces(text, [&size](std::string_view piece) { size += piece.size(); });
  return size;
}

namespace text_form_detail {

// Each call has its own parser, and the nodes own copies of their characters, so the result may
// outlive the text.
std::optional<Node> parse(std::string_view text) { return Parser(text).parse_whole(); }

}  // namespace text_form_detail
}  // namespace lanternhop
