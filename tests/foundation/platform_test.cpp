/*
 * Exercises two dealings with the operating system: entering the Resources folder and starting a
 * browser through xdg-open. The tests change state that the whole process shares, namely the
 * working directory, the SIGPIPE handler and PATH, and put real files on disk, among them a shell
 * script that stands in for xdg-open.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/browser_launch.h"
#include "foundation/resources_directory.h"
#include "support/console_capture.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

namespace fs = std::filesystem;
using testing::ConsoleCapture;
using testing::ScopedEnv;
using testing::TempDir;

TEST(ResourcesDirectoryTest, EntersTheResourcesFolderBesideTheExecutable) {
  fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
  fs::path resources = exe_dir.parent_path() / "Resources";
  ASSERT_EQ(resources_directory(), exe_dir.string() + "/../Resources");
  // The test needs the folder absent at first and removes it at the end, so it must not touch one
  // that is already there.
  if (fs::exists(resources)) GTEST_SKIP() << resources << " exists already";
  fs::path old_cwd = fs::current_path();

  bool ran = false;
  EXPECT_THROW(in_resources_directory([&] { ran = true; }), std::system_error);
  EXPECT_FALSE(ran) << "the body must not run outside the resources folder";

  fs::create_directory(resources);
  // Starts from the default handler, so the SIG_IGN found below can only have been set by the
  // call.
  std::signal(SIGPIPE, SIG_DFL);
  int result = in_resources_directory([&] {
    // Compares the folders themselves, so a path spelled with ".." still matches.
    EXPECT_TRUE(fs::equivalent(fs::current_path(), resources));
    return 42;
  });
  EXPECT_EQ(result, 42);
  struct sigaction action {};
  // With a null new action this only reads the current handler.
  sigaction(SIGPIPE, nullptr, &action);
  EXPECT_EQ(action.sa_handler, SIG_IGN);
  fs::current_path(old_cwd);
  fs::remove(resources);
}

TEST(BrowserLaunchTest, PlatformAndUrl) {
  EXPECT_EQ(platform_name(), "linux");
  EXPECT_EQ(browser_start_url(18481), "http://localhost:18481/");
}

TEST(BrowserLaunchTest, StartsXdgOpenWithTheUrlAndDoesNotWait) {
  TempDir bin;
  fs::path out = bin.path() / "args";
  fs::path release = bin.path() / "release";
  {
    // The inner scope closes the file before the launch, which flushes the text; Linux also
    // refuses to execute a file still open for writing.
    std::ofstream script(bin.path() / "xdg-open");
    // Writes its arguments, then blocks until the test lets it go: the launch must
    // return while the "browser" is still running.
    script << "#!/bin/sh\n"
           << "PATH=/usr/bin:/bin\n"
           << "exec >/dev/null 2>&1\n"
           << "printf '%s|' \"$0\" \"$@\" > '" << out.string() << ".tmp'\n"
           << "mv '" << out.string() << ".tmp' '" << out.string() << "'\n"
           << "while [ -d '" << bin.str() << "' ] && [ ! -e '" << release.string() << "' ]; do sleep 0.05; done\n";
  }
  fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
  // Only the fake can be found now, which is why the script sets its own PATH for mv and sleep.
  ScopedEnv path("PATH", bin.str().c_str());

  launch_browser(18481);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The script renames its finished output to this name, so once the file exists it is complete.
  while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ofstream(release) << "";
  std::ifstream in(out);
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each argument is followed by a bar, so this also proves that the URL was the only one.
  EXPECT_EQ(args, (bin.path() / "xdg-open").string() + "|http://localhost:18481/|");
}

TEST(BrowserLaunchTest, MissingXdgOpenPrintsTheUrl) {
  TempDir empty;
  ScopedEnv path("PATH", empty.str().c_str());
  ConsoleCapture console;
  launch_browser(18481);
  // Read straight after the call returns, so the message must already be out by then, and be the
  // sole line.
  EXPECT_EQ(console.lines(), std::vector<std::string>{"INFO: Open http://localhost:18481/ in your web browser to play."});
}

}  // namespace
}  // namespace lanternhop
