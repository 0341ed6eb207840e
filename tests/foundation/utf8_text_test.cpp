#include "foundation/utf8_text.h"

#include <gtest/gtest.h>

namespace lanternhop {
namespace {

TEST(Utf8TextTest, CharactersUpTo255RoundTrip) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(encode_utf8("caf\xE9"), "caf\xC3\xA9");
  EXPECT_EQ(decode_utf8(encode_utf8(all)), all);
}

TEST(Utf8TextTest, DecodingNeverFails) {
  const std::pair<std::string, std::string> table[] = {
      {"\xE2\x82\xAC", "?"},            // the euro sign has no one-byte form
      {"\xF0\x9F\x98\x80!", "?!"},      // four-byte form
      {"a\xE9z", "a\xE9z"},             // a lone Latin-1 byte stands for itself
      {"\xC3", "\xC3"},                 // cut short at the end
      {"\xC0\xAF", "\xC0\xAF"},         // overlong form of "/" is not decoded
      {"\xED\xA0\x80", "\xED\xA0\x80"}, // a surrogate is not a character
  };
  for (const auto& [bytes, text] : table) EXPECT_EQ(decode_utf8(bytes), text) << bytes;
}

}  // namespace
}  // namespace lanternhop
