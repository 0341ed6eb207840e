// Percent-encoding, and form decoding of query strings and form bodies.
#include "foundation/uri_query.h"

#include "foundation/hex_digit.h"
namespace lanternhop {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Without the cast, bytes above 127 would be negative where char is signed, and the shift
    // below would index outside kHex.
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      // High half first: byte 0xE9 gives 14 and 9, written "%E9".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::size_t percent_encoded_length(std::string_view text) {
  std::size_t length = 0;
  // Must use the same test as percent_encode, or the two disagree about the length.
  for (char ch : text) length += is_unreserved(static_cast<unsigned char>(ch)) ? 1 : 3;
  return length;
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Tested on the raw text, so an encoded plus, "%2B", comes out as "+" and not as a blank.
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 && hex_digit_value(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. The result is not scanned again, so "%2541"
      // becomes "%41".
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Each piece is decoded straight from the text: a form may be as large as a request.
FormParams form_decode_pairs(std::string_view text) {
  FormParams pairs;
  if (text.empty()) return pairs;
  for (;;) {
    // Splitting comes before decoding, so "%26" and "%3D" remain data inside a name or value.
    // "a=1&" yields ("a", "1") and then a pair of empty texts.
    const std::size_t end = text.find('&');
    const std::string_view piece = text.substr(0, end);
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos)
      pairs.emplace_back(form_decode(piece), "");
    else
      pairs.emplace_back(form_decode(piece.substr(0, equals)), form_decode(piece.substr(equals + 1)));
    // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and repeat
    // the last piece forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return pairs;
}

std::optional<FormParams> uri_query_params(const Uri& uri) {
  if (uri.query.empty()) return std::nullopt;
  return form_decode_pairs(std::string_view(uri.query).substr(1));
}

}  // namespace lanternhop
