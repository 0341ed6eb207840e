#include "foundation/atomic_file_write.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "support/console_capture.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

namespace fs = std::filesystem;
using testing::ConsoleCapture;
using testing::TempDir;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicFileWriteTest, WritesBytesAndOneLineFeedAndLeavesNoTemporaryFile) {
  struct Case {
    std::string text;
    std::string bytes;
    const char* why;
  } cases[] = {
      {"abc", "abc\n", "the text and exactly one line feed"},
      {"caf\xE9", "caf\xE9\n", "a character above 127 is one byte, not UTF-8"},
      {"", "\n", "an empty text still gets its line feed"},
      {std::string("a\0b\r\n", 5), std::string("a\0b\r\n\n", 6), "no byte is translated"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::path target = dir.path() / "state-1.json";
    write_file_atomically(target.string(), dir.str(), c.text);
    EXPECT_EQ(read_bytes(target), c.bytes) << c.why;
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state-1.json"}) << c.why;
  }
}

TEST(AtomicFileWriteTest, ReplacesAnExistingTarget) {
  TempDir dir;
  fs::path target = dir.path() / "t";
  std::ofstream(target) << "a much longer old content that must vanish entirely";
  write_file_atomically(target.string(), dir.str(), "new");
  EXPECT_EQ(read_bytes(target), "new\n");
}

TEST(AtomicFileWriteTest, RenameOntoADirectoryWarnsRemovesTheTemporaryFileAndRaises) {
  TempDir dir;
  fs::create_directory(dir.path() / "target");
  ConsoleCapture console;
  EXPECT_THROW(write_file_atomically((dir.path() / "target").string(), dir.str(), "abc"), std::system_error);
  auto lines = console.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("WARNING: File write error: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "WARNING:   Performing an unsafe non-atomic write instead...");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"target"});
}

TEST(AtomicFileWriteTest, MissingTemporaryDirectoryRaisesBeforeTouchingTheTarget) {
  TempDir dir;
  fs::path target = dir.path() / "t";
  std::ofstream(target) << "old";
  ConsoleCapture console;
  EXPECT_THROW(write_file_atomically(target.string(), (dir.path() / "missing").string(), "new"), std::system_error);
  EXPECT_EQ(read_bytes(target), "old");
  EXPECT_TRUE(console.lines().empty());
}

// A rename across file systems fails, which makes the fallback write observable.
TEST(AtomicFileWriteTest, FallbackWriteUsesTheConsoleEncoding) {
  TempDir dir;
  std::string other_fs = "/dev/shm/lanternhop-test-XXXXXX";
  if (!fs::is_directory("/dev/shm") || mkdtemp(other_fs.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
  struct stat a {}, b{};
  stat(dir.str().c_str(), &a);
  stat(other_fs.c_str(), &b);
  if (a.st_dev == b.st_dev) {
    fs::remove_all(other_fs);
    GTEST_SKIP() << "/dev/shm is on the same file system";
  }
  fs::path target = dir.path() / "t";
  ConsoleCapture console;
  write_file_atomically(target.string(), other_fs, "caf\xE9");
  EXPECT_EQ(read_bytes(target), "caf\xC3\xA9\n");
  EXPECT_EQ(console.lines().size(), 2u);
  EXPECT_TRUE(fs::is_empty(other_fs));
  fs::remove_all(other_fs);
}

TEST(AtomicFileWriteTest, ConcurrentReaderNeverSeesAPartialFile) {
  TempDir dir;
  fs::path target = dir.path() / "t";
  const std::string first(200000, 'a');
  const std::string second(100000, 'b');
  write_file_atomically(target.string(), dir.str(), first);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 60; ++i) write_file_atomically(target.string(), dir.str(), i % 2 ? first : second);
    done = true;
  });
  int reads = 0;
  while (!done || reads == 0) {
    std::string seen = read_bytes(target);
    ++reads;
    ASSERT_TRUE(seen == first + "\n" || seen == second + "\n") << "read " << seen.size() << " bytes";
  }
  writer.join();
}

TEST(AtomicFileWriteTest, ConcurrentWritersInOneDirectoryUseDistinctTemporaryFiles) {
  TempDir dir;
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i)
        write_file_atomically((dir.path() / ("f" + std::to_string(t))).string(), dir.str(), std::to_string(t));
    });
  for (auto& w : writers) w.join();
  auto names = entries(dir.path());
  ASSERT_EQ(names.size(), 8u);
  for (int t = 0; t < 8; ++t) EXPECT_EQ(read_bytes(dir.path() / ("f" + std::to_string(t))), std::to_string(t) + "\n");
}

}  // namespace
}  // namespace lanternhop
