/*
 * Checks bzip2 compression that is handed out piece by piece, and the comparison of an archive
 * with the file it was made from. Test data comes from a fixed generator and is written to one
 * file in a temporary directory, which each write replaces. The compressed pieces are joined and
 * unpacked by the support helpers, so the code under test is not its own judge. A mismatch must
 * give false, whereas an archive that cannot be decoded must throw.
 */
#include "proxy/bzip2_pieces.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "support/compressed_bytes.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

using testing::bunzip2_bytes;
using testing::bzip2_bytes;
using testing::TempDir;

// Varied enough that bzip2 output runs to several pieces.
std::string varied(std::size_t size) {
  std::string bytes;
  unsigned state = 12345;
  while (bytes.size() < size) {
    // The seed is fixed and unsigned overflow wraps, so each run gives the same bytes. The byte is
    // taken from bit 16 upwards, as the low bits of such a generator repeat quickly.
    state = state * 1103515245 + 12345;
    bytes += static_cast<char>(state >> 16);
  }
  return bytes;
}

class Bzip2PiecesTest : public ::testing::Test {
 protected:
  std::string put(const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the path is returned.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
    return path_;
  }
  // Must stay declared before path_, whose initializer uses it.
  TempDir dir_;
  std::string path_ = (dir_.path() / "database").string();
};

TEST_F(Bzip2PiecesTest, CompressesTheWholeFileIntoFullPiecesOfBlockSizeNine) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{300000}}) {
    std::string content = varied(size);
    PieceSource pieces = bzip2_compressed_pieces(put(content), 16376);
    std::string stream;
    std::vector<std::size_t> sizes;
    while (std::optional<std::string> piece = pieces()) {
      sizes.push_back(piece->size());
      stream += *piece;
    }
    ASSERT_FALSE(sizes.empty()) << size;
    // Only the last piece may be short. Even size 0 gives a piece, since an empty bzip2 stream
    // still has a header.
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 16376u) << size;
    EXPECT_LE(sizes.back(), 16376u);
    EXPECT_EQ(stream.substr(0, 4), "BZh9") << size;
    EXPECT_EQ(bunzip2_bytes(stream), content) << size;
    EXPECT_FALSE(pieces()) << "the end stays the end";
  }
}

TEST_F(Bzip2PiecesTest, TheCheckComparesEveryByteAndTheLength) {
  const std::string content = varied(200000);
  const std::string archive = bzip2_bytes(content);
  std::string changed = content;
  // Flips a single bit three quarters into the 200000 bytes, so a check that stops after the first
  // blocks would miss it.
  changed[150000] ^= 1;
  struct Case {
    std::string archive;
    std::string file;
    bool matches;
    const char* why;
  } cases[] = {
      {archive, content, true, "the archive of the file"},
      {archive, changed, false, "one byte differs late in the file"},
      {archive, content + "x", false, "the file is longer"},
      {archive, content.substr(0, content.size() - 1), false, "the file is shorter"},
      {archive + bzip2_bytes("more"), content, false, "a second stream after the first"},
      {bzip2_bytes(""), "", true, "an empty database"},
  };
  for (const Case& c : cases) EXPECT_EQ(bzip2_matches_file(c.archive, put(c.file)), c.matches) << c.why;
}

TEST_F(Bzip2PiecesTest, AnArchiveThatCannotBeDecodedRaises) {
  const std::string content = varied(50000);
  const std::string archive = bzip2_bytes(content);
  // The file is intact throughout, so each exception below is due to the archive alone.
  put(content);
  EXPECT_THROW(bzip2_matches_file(archive.substr(0, archive.size() / 2), path_), std::runtime_error) << "cut short";
  EXPECT_THROW(bzip2_matches_file("BZh9 this is not bzip2 data", path_), std::runtime_error) << "garbage";
  EXPECT_THROW(bzip2_matches_file("", path_), std::runtime_error) << "nothing at all";
}

}  // namespace
}  // namespace lanternhop
