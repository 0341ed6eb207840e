/*
 * Checks that a text log keeps what the file already holds, writes characters above 127 as UTF-8,
 * throws a system_error when opening or writing fails, and keeps lines whole when threads share
 * it. The tests write through the log and then read the file back, in the first one while the log
 * is still open.
 */
#include "foundation/text_log_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace lanternhop {
namespace {

using testing::read_file;
using testing::TempDir;

TEST(TextLogFileTest, AppendsAfterWhatIsThere) {
  TempDir dir;
  auto path = dir.path() / "log.txt";
  std::ofstream(path) << "old line\n";
  auto log = TextLogFile::open_append(path);
  log->write_line("new line");
  EXPECT_EQ(read_file(path), "old line\nnew line\n") << "each line is in the file once write_line returns";
}

TEST(TextLogFileTest, WritesCharactersAbove127AsUtf8) {
  TempDir dir;
  auto path = dir.path() / "log.txt";
  // The byte E9 is character 233, which UTF-8 spells with two bytes, C3 A9.
  TextLogFile::open_append(path)->write_line("caf\xe9");
  EXPECT_EQ(read_file(path), "caf\xc3\xa9\n");
}

TEST(TextLogFileTest, FailuresNameTheFile) {
  TempDir dir;
  try {
    TextLogFile::open_append(dir.path() / "missing" / "log.txt");
    FAIL() << "opened a file in a missing directory";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_NE(std::string(e.what()).find("missing/log.txt"), std::string::npos) << e.what();
  }

  // /dev/full opens without trouble and refuses data with ENOSPC, so this error comes from
  // write_line and not from open_append. A log that went quiet after its first failure would not
  // pass the second attempt.
  auto full = TextLogFile::open_append("/dev/full");
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      full->write_line("line");
      FAIL() << "a write to a full device succeeded";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::no_space_on_device) << "every failed write reports itself";
    }
  }
}

TEST(TextLogFileTest, LinesOfManyThreadsNeverMix) {
  TempDir dir;
  auto path = dir.path() / "log.txt";
  auto log = TextLogFile::open_append(path);
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log->write_line(std::string(500, static_cast<char>('a' + t)) + std::to_string(i));
    });
  for (auto& w : writers) w.join();

  std::ifstream in(path);
  std::set<std::string> seen;
  for (std::string line; std::getline(in, line);) {
    // 500 letters and at least one digit make 501; stopping here also keeps line[0] below off an
    // empty line.
    ASSERT_GE(line.size(), 501u);
    EXPECT_EQ(line.find_first_not_of(line[0]), 500u) << "a line holds another thread's characters";
    seen.insert(line);
  }
  // A set drops repeats, so a line written twice cannot make up for a lost one.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace lanternhop
