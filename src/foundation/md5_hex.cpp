// MD5 through OpenSSL's one-shot digest.
#include "foundation/md5_hex.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace lanternhop {

std::string md5_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest sets length to the number of bytes it wrote, and only these are read below; the
  // buffer has room for OpenSSL's largest digest.
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // The high four bits go first and each byte gives two digits, so 0x0A becomes "0a" with its
    // leading zero kept.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace lanternhop
