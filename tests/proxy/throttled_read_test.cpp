/*
 * Checks that a file read in pieces comes back whole, with a 100 ms pause after each piece and
 * none for an empty file. The test plays both of the reader's partners: one lambda hands on the
 * pieces of a real temporary file and notes their sizes, the other counts pauses instead of
 * sleeping. Comparing the two counts inside the first lambda is what proves the order.
 */
#include "proxy/throttled_read.h"

#include <gtest/gtest.h>

#include <fstream>
#include <system_error>
#include <vector>

#include "support/temp_dir.h"

namespace lanternhop {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// 251 is prime, so any 251 neighbouring bytes differ. A piece of 32760 bytes leaves 130 over that
// period, so pieces swapped or repeated would change the text.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  return bytes;
}

TEST(ThrottledReadTest, EachPieceOfTheFileIsFollowedByOnePause) {
  TempDir dir;
  const std::string path = (dir.path() / "archive").string();
  struct Case {
    std::size_t size;
    std::vector<std::size_t> pieces;
    const char* why;
  } cases[] = {
      {100000, {32760, 32760, 32760, 1720}, "full pieces and the rest"},
      {32760, {32760}, "exactly one piece"},
      {0, {}, "an empty file is returned at once, without a pause"},
  };
  for (const Case& c : cases) {
    std::string content = patterned(c.size);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    PieceSource file = file_pieces(path, 32760);
    std::vector<std::size_t> seen;
    int pauses = 0;
    std::string whole = read_throttled(
        [&]() -> std::optional<std::string> {
          // After two pieces there must have been two pauses. The final request, which yields
          // nothing, is checked too.
          EXPECT_EQ(pauses, static_cast<int>(seen.size())) << c.why << ": a piece was asked for before its pause";
          std::optional<std::string> piece = file();
          if (piece) seen.push_back(piece->size());
          return piece;
        },
        [&](std::chrono::milliseconds duration) {
          EXPECT_EQ(duration, 100ms) << c.why;
          ++pauses;
        });
    EXPECT_EQ(whole, content) << c.why;
    EXPECT_EQ(seen, c.pieces) << c.why;
    EXPECT_EQ(pauses, static_cast<int>(c.pieces.size())) << c.why;
  }
}

// Opening the source does not have to fail; the error may wait until the first read.
TEST(ThrottledReadTest, AMissingFileRaisesAtTheFirstPiece) {
  TempDir dir;
  PieceSource file = file_pieces((dir.path() / "missing").string(), 10);
  EXPECT_THROW(read_throttled(file, [](std::chrono::milliseconds) {}), std::system_error);
}

}  // namespace
}  // namespace lanternhop
