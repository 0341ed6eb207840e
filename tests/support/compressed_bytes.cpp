/*
 * Builds bzip2 data and takes bzip2, gzip and base64 data apart, wholly in memory, one string in
 * and one string out. The functions share no state and none calls another. Damaged or incomplete
 * input raises std::runtime_error instead of returning the part decoded so far, so a test that
 * gets a string back has the whole content.
 */
#include "support/compressed_bytes.h"

#include <bzlib.h>
#include <zlib.h>

#include <stdexcept>
#include <vector>

namespace lanternhop::testing {

std::string bzip2_bytes(const std::string& data) {
  // Room for data that does not shrink: the input's size, one percent more and 700 bytes. For 1000
  // bytes that is 1710; size then brings back the length really used.
  std::string out(data.size() + data.size() / 100 + 700, '\0');
  unsigned int size = static_cast<unsigned int>(out.size());
  int rc = BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                    static_cast<unsigned int>(data.size()), 9, 0, 0);
  if (rc != BZ_OK) throw std::runtime_error("bzip2 compression failed");
  out.resize(size);
  return out;
}

std::string bunzip2_bytes(const std::string& data) {
  std::string out;
  std::size_t at = 0;
  std::vector<char> buffer(1 << 16);
  // One round per stream. The body runs at least once, so empty input reaches the decompressor and
  // is refused instead of giving an empty string.
  do {
    bz_stream stream{};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) throw std::runtime_error("bzip2 init failed");
    stream.next_in = const_cast<char*>(data.data() + at);
    stream.avail_in = static_cast<unsigned int>(data.size() - at);
    int rc = BZ_OK;
    while (rc == BZ_OK) {
      stream.next_out = buffer.data();
      stream.avail_out = static_cast<unsigned int>(buffer.size());
      rc = BZ2_bzDecompress(&stream);
      std::size_t produced = buffer.size() - stream.avail_out;
      out.append(buffer.data(), produced);
      // The decompressor reports BZ_OK when it merely wants more input. With none left and nothing
      // produced it would do so forever, so a cut-off stream is turned into an error here.
      if (rc == BZ_OK && produced == 0 && stream.avail_in == 0) rc = BZ_UNEXPECTED_EOF;
    }
    // What this stream left unread is where the next one starts. It must be read before the stream
    // is ended and checked.
    at = data.size() - stream.avail_in;
    BZ2_bzDecompressEnd(&stream);
    if (rc != BZ_STREAM_END) throw std::runtime_error("not whole bzip2 streams");
  } while (at < data.size());
  return out;
}

std::string gunzip_bytes(const std::string& data) {
  z_stream stream{};
  // 15 is the largest window and the added 16 accepts a gzip header only, so bare zlib data fails.
  if (inflateInit2(&stream, 16 + 15) != Z_OK) throw std::runtime_error("inflate init failed");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  std::vector<unsigned char> buffer(1 << 16);
  int rc = Z_OK;
  // Cut-off or empty input ends the loop too, since inflate() then returns Z_BUF_ERROR, which is
  // refused below.
  while (rc == Z_OK) {
    stream.next_out = buffer.data();
    stream.avail_out = static_cast<uInt>(buffer.size());
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream.avail_out);
  }
  std::size_t left = stream.avail_in;
  inflateEnd(&stream);
  if (rc != Z_STREAM_END || left != 0) throw std::runtime_error("not exactly one gzip stream");
  return out;
}

std::string base64_decode(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) throw std::runtime_error("base64 length is not a multiple of four");
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += 4) {
    bool last = at + 4 == text.size();
    std::size_t padding = 0;
    unsigned value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      char c = text[at + i];
      std::size_t digit = alphabet.find(c);
      // "=" counts only as the third or fourth character of the last group. It is not in the
      // alphabet, so elsewhere it is refused, as is a digit after it ("TQ=A").
      if (c == '=' && last && i >= 2) {
        ++padding;
        digit = 0;
      } else if (digit == std::string::npos || padding > 0) {
        throw std::runtime_error("not standard base64");
      }
      value = value << 6 | static_cast<unsigned>(digit);
    }
    // Four digits of six bits make three bytes, less one for each "=". "TQ==" has the digits 19
    // and 16, so the top byte is 19 * 4 + 1 = 77, "M", and the other two are dropped.
    out += static_cast<char>(value >> 16 & 0xff);
    if (padding < 2) out += static_cast<char>(value >> 8 & 0xff);
    if (padding < 1) out += static_cast<char>(value & 0xff);
  }
  return out;
}

}  // namespace lanternhop::testing
