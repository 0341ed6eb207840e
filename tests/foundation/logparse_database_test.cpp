/*
 * Checks that prepare_logparse_database turns a plain or bzip2-packed source into the file at
 * kLogparseScratchPath and returns that path. Tests lay down their input with put, make the call,
 * then compare the result byte for byte through scratch.
 */
#include "foundation/logparse_database.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/compressed_bytes.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

namespace fs = std::filesystem;
using testing::bzip2_bytes;

// Reads in binary so that NUL and line-end bytes survive. A file that cannot be opened gives an
// empty string, not an error.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The scratch path is relative, so each test works in a fresh working directory.
class LogparseDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    // Opening an output stream creates no folders, so this one must exist before a test writes
    // into it.
    fs::create_directories(dir_.path() / "cache/files");
    fs::current_path(dir_.path());
  }
  // Runs before dir_ is destroyed, so the process has left the folder by then.
  void TearDown() override { fs::current_path(old_cwd_); }
  void put(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_.path() / name, std::ios::binary) << bytes;
  }
  std::string scratch() const { return read_bytes(dir_.path() / kLogparseScratchPath); }

  testing::TempDir dir_;
  fs::path old_cwd_;
};

TEST_F(LogparseDatabaseTest, CopiesAnUncompressedDatabaseOverAnEarlierScratch) {
  // These 34 bytes outlast the 18 copied over them; a copy that did not truncate would leave a
  // tail.
  put(kLogparseScratchPath, "an earlier and longer scratch file");
  // The explicit length keeps the bytes from the NUL onward, which a plain literal would lose.
  put("a.sqlite3", std::string("SQLite format 3\0\x01\x02", 18));
  EXPECT_EQ(prepare_logparse_database("a.sqlite3", false), kLogparseScratchPath);
  EXPECT_EQ(scratch(), std::string("SQLite format 3\0\x01\x02", 18));
}

TEST_F(LogparseDatabaseTest, DecompressesEveryStreamOfTheArchive) {
  std::string big;
  for (int i = 0; i < 50000; ++i) big += std::to_string(i * 7919 % 100003) + ",";  // several output buffers
  put(kLogparseScratchPath, "old");
  // A decoder that stopped at the first end-of-stream mark would lose the second part.
  put("a.bz2", bzip2_bytes(big) + bzip2_bytes("second stream"));
  EXPECT_EQ(prepare_logparse_database("a.bz2", true), kLogparseScratchPath);
  EXPECT_EQ(scratch(), big + "second stream");
}

TEST_F(LogparseDatabaseTest, DamagedInputRaises) {
  std::string good = bzip2_bytes(std::string(10000, 'x'));
  struct Case {
    std::string bytes;
    const char* why;
  } cases[] = {
      {good.substr(0, good.size() / 2), "a stream cut short"},
      {"plain text", "not bzip2 at all"},
      {good + "garbage", "trailing bytes that are no stream"},
      {"", "an empty file holds no stream"},
  };
  for (const auto& c : cases) {
    put("bad.bz2", c.bytes);
    EXPECT_THROW(prepare_logparse_database("bad.bz2", true), std::runtime_error) << c.why;
  }
}

TEST_F(LogparseDatabaseTest, MissingSourceRaises) {
  // filesystem_error derives from system_error, so a caller catching the latter handles both ways
  // of failing.
  EXPECT_THROW(prepare_logparse_database("missing.bz2", true), std::system_error);
  EXPECT_THROW(prepare_logparse_database("missing.sqlite3", false), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace lanternhop
