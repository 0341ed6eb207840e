/*
 * Checks that a file is replaced as a whole through a temporary file and a rename, and that
 * leftovers of broken writes are cleared away. Tests write into temporary directories, then
 * compare the exact bytes of the target and the names left in the folder, while captured console
 * lines show whether the non-atomic fallback ran. The rename can only work within one file system,
 * so one test uses a second file system to force the fallback. Other tests run readers and writers
 * side by side, and the last group covers which temporary files count as stale: a matching name, a
 * regular file and no lock held on it.
 */
#include "foundation/atomic_file_write.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
using testing::ScopedEnv;
using testing::TempDir;

// Opened in binary mode so that nothing is translated. A file that cannot be opened reads as an
// empty string, so an empty result does not prove that the file exists.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sorted because a directory iterator promises no order, and the callers compare whole lists.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicFileWriteTest, WritesBytesAndOneLineFeedAndLeavesNoTemporaryFile) {
  // The last case gives its lengths explicitly, since a plain literal would end at the zero byte.
  // Its five bytes already end in a line feed, and the sixth expected byte shows that another is
  // still added.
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
    // A new directory for each case, so the list of entries can hold nothing from the case before.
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
  // The stream is a temporary, closed at the end of the statement, so the old text is in the file
  // before the write starts. It is longer than the new one, so any tail left over would show.
  std::ofstream(target) << "a much longer old content that must vanish entirely";
  write_file_atomically(target.string(), dir.str(), "new");
  EXPECT_EQ(read_bytes(target), "new\n");
}

// A file cannot be renamed onto a directory, and the fallback cannot open one for writing either.
// Both ways fail, which gives the two warnings first and then the exception.
TEST(AtomicFileWriteTest, RenameOntoADirectoryWarnsRemovesTheTemporaryFileAndRaises) {
  TempDir dir;
  fs::create_directory(dir.path() / "target");
  ConsoleCapture console;
  EXPECT_THROW(write_file_atomically((dir.path() / "target").string(), dir.str(), "abc"), std::system_error);
  auto lines = console.lines();
  ASSERT_EQ(lines.size(), 2u);
  // Searching backwards from position 0 can match only at the start, so this compares the prefix
  // and leaves the system's own error text open.
  EXPECT_EQ(lines[0].rfind("WARNING: File write error: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "WARNING:   Performing an unsafe non-atomic write instead...");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"target"});
}

// The failure comes before there is anything to rename. The fallback is not tried in this case,
// which is why the old content survives and the console stays empty.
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
  // mkdtemp writes the generated name over the X characters in place, so it needs the string's own
  // buffer, and other_fs afterwards holds the real path.
  if (!fs::is_directory("/dev/shm") || mkdtemp(other_fs.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
  struct stat a {}, b{};
  stat(dir.str().c_str(), &a);
  stat(other_fs.c_str(), &b);
  // Equal device numbers mean that the rename would succeed and the fallback would never run, so
  // the test would prove nothing.
  if (a.st_dev == b.st_dev) {
    fs::remove_all(other_fs);
    GTEST_SKIP() << "/dev/shm is on the same file system";
  }
  fs::path target = dir.path() / "t";
  ConsoleCapture console;
  write_file_atomically(target.string(), other_fs, "caf\xE9");
  // The fallback writes the single byte E9 as the two UTF-8 bytes C3 A9, whereas the normal path
  // keeps it as one byte.
  EXPECT_EQ(read_bytes(target), "caf\xC3\xA9\n");
  EXPECT_EQ(console.lines().size(), 2u);
  EXPECT_TRUE(fs::is_empty(other_fs));
  // No TempDir owns this directory, so it is removed by hand, as on the skip path above.
  fs::remove_all(other_fs);
}

TEST(AtomicFileWriteTest, ConcurrentReaderNeverSeesAPartialFile) {
  TempDir dir;
  fs::path target = dir.path() / "t";
  // The two texts differ in letter and in length, so a truncated file or a mixture of both matches
  // neither. With the line feed, a full read has 200001 or 100001 bytes.
  const std::string first(200000, 'a');
  const std::string second(100000, 'b');
  write_file_atomically(target.string(), dir.str(), first);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Even rounds write the second text and odd ones the first, so each write changes the content.
    for (int i = 0; i < 60; ++i) write_file_atomically(target.string(), dir.str(), i % 2 ? first : second);
    done = true;
  });
  int reads = 0;
  // The second condition forces at least one read even if the writer has finished before the loop
  // begins.
  while (!done || reads == 0) {
    std::string seen = read_bytes(target);
    ++reads;
    ASSERT_TRUE(seen == first + "\n" || seen == second + "\n") << "read " << seen.size() << " bytes";
  }
  writer.join();
}

TEST(AtomicFileWriteTest, ConcurrentWritersInOneDirectoryUseDistinctTemporaryFiles) {
  TempDir dir;
  // Each write also clears out stale temporary files; removing one still being
  // written would show as a failed rename and its warnings.
  ConsoleCapture console;
  std::vector<std::thread> writers;
  // Each thread has its own target, f0 to f7, but all share one folder for temporary files, so 160
  // writes compete there. The thread number is captured by value because the loop goes on changing
  // it.
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i)
        write_file_atomically((dir.path() / ("f" + std::to_string(t))).string(), dir.str(), std::to_string(t));
    });
  for (auto& w : writers) w.join();
  // The message is evaluated only when the check fails, and then there is a first line to show.
  EXPECT_TRUE(console.lines().empty()) << console.lines().front();
  auto names = entries(dir.path());
  // Eight names also means that no temporary file was left over.
  ASSERT_EQ(names.size(), 8u);
  for (int t = 0; t < 8; ++t) EXPECT_EQ(read_bytes(dir.path() / ("f" + std::to_string(t))), std::to_string(t) + "\n");
}

void make_file(const fs::path& path, const std::string& text = "half a write") { std::ofstream(path) << text; }

// What a write killed before its rename leaves behind, next to names that only
// look alike.
TEST(StaleTempFilesTest, TheNextWriteInTheFolderRemovesThemAndNothingElse) {
  TempDir dir;
  struct Case {
    std::string name;
    bool removed;
    const char* why;
  } cases[] = {
      {"temp-file123.tmp", true, "left by a killed write"},
      {"temp-file0.tmp", true, "one digit"},
      {"temp-file.tmp", false, "no number"},
      {"temp-file12a.tmp", false, "not only digits"},
      {"temp-file-1.tmp", false, "a sign is no digit"},
      {"Temp-file1.tmp", false, "other case"},
      {"xtemp-file1.tmp", false, "something before"},
      {"temp-file1.tmp.bak", false, "something after"},
      {"temp-file1.tmpx", false, "a longer suffix"},
  };
  for (const auto& c : cases) make_file(dir.path() / c.name);
  // These two have matching names but are not regular files. The link's target is relative and so
  // resolves inside the same folder, to the file "linked".
  fs::create_directory(dir.path() / "temp-file5.tmp");
  make_file(dir.path() / "linked");
  fs::create_symlink("linked", dir.path() / "temp-file6.tmp");

  // The clean-up looks in the folder given for temporary files, here the same one that holds the
  // target.
  write_file_atomically((dir.path() / "state-1.json").string(), dir.str(), "new");

  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir.path() / c.name), !c.removed) << c.name << ": " << c.why;
  EXPECT_TRUE(fs::is_directory(dir.path() / "temp-file5.tmp")) << "only regular files";
  EXPECT_TRUE(fs::is_symlink(dir.path() / "temp-file6.tmp")) << "a link is not followed or removed";
  EXPECT_EQ(read_bytes(dir.path() / "linked"), "half a write");
  EXPECT_EQ(read_bytes(dir.path() / "state-1.json"), "new\n");
}

// The test holds the file as a writer at work holds it, in this process or another.
TEST(StaleTempFilesTest, ATemporaryFileStillBeingWrittenStays) {
  TempDir dir;
  fs::path busy = dir.path() / "temp-file77.tmp";
  make_file(busy);
  int writer = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // A flock lock belongs to the open file, not to the process. Another open of the same file
  // therefore meets the lock even within this process, which lets the test stand in for another
  // writer.
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);

  // Tries both ways into the clean-up, as part of a write and called directly.
  write_file_atomically((dir.path() / "t").string(), dir.str(), "a");
  remove_stale_temp_files(dir.str());
  EXPECT_TRUE(fs::exists(busy));

  ::close(writer);
  // Closing the only descriptor released the lock, so this write finds the file free and removes
  // it.
  write_file_atomically((dir.path() / "t").string(), dir.str(), "b");
  EXPECT_FALSE(fs::exists(busy)) << "once its writer is gone it is stale";
}

TEST(StaleTempFilesTest, StartUpClearsTheWorkingAndStateDirectories) {
  TempDir data, resources, elsewhere;
  // Points the data directory at a temporary one for this test; the state folder is looked for
  // below it.
  ScopedEnv data_directory("LANTERNHOP_DIRECTORY", data.str().c_str());
  fs::create_directories(data.path() / "state");
  make_file(data.path() / "state" / "temp-file1.tmp");
  make_file(resources.path() / "temp-file2.tmp");
  make_file(elsewhere.path() / "temp-file3.tmp");
  // The working directory belongs to the whole process, so it is put back before the checks and
  // before the temporary directories go away.
  fs::path old_cwd = fs::current_path();
  fs::current_path(resources.path());

  remove_stale_temp_files_at_start();

  fs::current_path(old_cwd);
  EXPECT_FALSE(fs::exists(data.path() / "state" / "temp-file1.tmp"));
  EXPECT_FALSE(fs::exists(resources.path() / "temp-file2.tmp"));
  EXPECT_TRUE(fs::exists(elsewhere.path() / "temp-file3.tmp")) << "only the folders the program writes in";
}

}  // namespace
}  // namespace lanternhop
