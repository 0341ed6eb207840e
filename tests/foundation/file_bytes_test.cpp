/*
 * Checks that read_file_bytes returns a file byte for byte and that a failure names the step, open
 * or read, the path and the system's reason.
 */
#include "foundation/file_bytes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <system_error>

#include "support/error_of.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

using testing::TempDir;

TEST(FileBytesTest, ReadsEveryByteOfAFileLongerThanOneBuffer) {
  TempDir dir;
  std::string bytes;
  // The bytes run through all 256 values again and again, so a zero byte or a line feed treated
  // specially would show.
  for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<char>(i % 256));
  const std::string path = (dir.path() / "f").string();
  std::ofstream(path, std::ios::binary) << bytes;
  EXPECT_EQ(read_file_bytes(path), bytes);
}

TEST(FileBytesTest, FailuresNameThePath) {
  TempDir dir;
  const std::string missing = (dir.path() / "missing").string();
  // This file is what the path with the zero byte would reach if cut short, and reading it would
  // then succeed.
  std::ofstream(dir.path() / "a", std::ios::binary) << "a";
  const std::string withZero = (dir.path() / "a").string() + std::string(1, '\0') + "b";
  struct Case {
    std::string path;
    std::string error;
    const char* why;
  } cases[] = {
      {missing, "open " + missing + ": " + std::generic_category().message(ENOENT), "a missing file"},
      {withZero, "open \"" + dir.str() + "/a\\NULb\": " + std::generic_category().message(EINVAL),
       "a zero byte would cut the name short to another file"},
      {dir.str(), "read " + dir.str() + ": " + std::generic_category().message(EISDIR), "a folder opens but reads not"},
  };
  for (const Case& c : cases) EXPECT_EQ(testing::error_of([&] { read_file_bytes(c.path); }), c.error) << c.why;
}

}  // namespace
}  // namespace lanternhop
