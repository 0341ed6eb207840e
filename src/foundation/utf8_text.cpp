// Latin-1 style texts to and from UTF-8.
#include "foundation/utf8_text.h"

#include <cstdint>

namespace lanternhop {

std::string encode_utf8(const std::string& text) {
  std::string out;
  append_utf8(out, text);
  return out;
}

// `text` must not be a view into `out`, because reserving or appending may move that buffer. The
// reservation suffices for pure ASCII; each character above 127 needs one byte more.
void append_utf8(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  // Runs of ASCII, the usual case, are copied whole.
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) continue;
    out.append(text.data() + start, i - start);
    // The top two bits go into the lead byte and the low six into the second: 0xE9 becomes 0xC3
    // 0xA9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    start = i + 1;
  }
  out.append(text.data() + start, text.size() - start);
}

std::string decode_utf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    unsigned char lead = static_cast<unsigned char>(bytes[i]);
    // Stays 0 when the byte cannot start a sequence, that is for a continuation byte or 0xF8 and
    // above.
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      length = 1, code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07;
    }
    // The length test comes first so that a sequence cut off by the end of the text is not read
    // past it.
    bool well_formed = length != 0 && i + length <= bytes.size();
    for (std::size_t k = 1; well_formed && k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(bytes[i + k]);
      well_formed = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms and surrogates are not well-formed UTF-8.
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (well_formed && (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)))
      well_formed = false;
    if (!well_formed) {
      // Just one byte is consumed, so the bytes after it get their own chance: 0xC3 0x41 gives
      // 0xC3 and then "A".
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // 0xC3 0xA9 gives code 0xE9 and fits one byte. 0xE2 0x82 0xAC gives 0x20AC and becomes a
    // single "?" for all three bytes.
    out.push_back(code <= 0xFF ? static_cast<char>(code) : '?');
    i += length;
  }
  return out;
}

}  // namespace lanternhop
