/*
 * Checks the process helper that the end-to-end tests run programs with, using small shell scripts
 * whose output and exit are known beforehand. Each test constructs a ChildProcess, which starts
 * the program at once, then waits for its exit or for a line and compares the status text and the
 * captured streams. The cases cover arguments, environment, descriptor limit, signal handling,
 * ending a whole process group and failed starts. Tests share no state except the test process's
 * own environment and signal dispositions, which children inherit.
 */
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "support/temp_dir.h"

namespace lanternhop {
namespace {

using testing::ChildProcess;
using testing::live_processes_in_group;
using testing::ScopedEnv;
using testing::TempDir;

// Only a broken helper waits this long: these programs finish at once.
constexpr std::chrono::seconds kWait{60};

TEST(ChildProcessTest, CapturesEachStreamAndTheExitCode) {
  ChildProcess child("sh", {"-c", "echo to-out; echo to-err >&2; exit 3"});
  std::optional<ChildProcess::ExitStatus> status = child.wait_for_exit(kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "exit code 3");
  EXPECT_EQ(child.terminate().text(), "exit code 3") << "an ended program keeps its status";
  EXPECT_EQ(child.output(), "to-out\n");
  EXPECT_EQ(child.error_output(), "to-err\n");
}

TEST(ChildProcessTest, PassesArgumentsAsTheyAreAndChangesTheEnvironment) {
  ScopedEnv inherited("LH_CHILD_INHERITED", "from the test");
  ScopedEnv removed("LH_CHILD_REMOVED", "should go");
  // With -c, the argument after the script becomes $0, so the extra "sh" fills that place and "$@"
  // begins at "two words". printf repeats its format for each argument, so the empty one shows as
  // two adjacent bars. ${LH_CHILD_REMOVED-removed} yields "removed" only for an unset variable;
  // one merely set to empty would print nothing.
  ChildProcess child(
      "sh",
      {"-c", "printf '%s|' \"$@\"; echo \"$LH_CHILD_INHERITED|$LH_CHILD_SET|${LH_CHILD_REMOVED-removed}\"", "sh",
       "two words", "", "$HOME"},
      {{"LH_CHILD_SET", "set"}, {"LH_CHILD_REMOVED", std::nullopt}});
  ASSERT_TRUE(child.wait_for_exit(kWait));
  child.terminate();
  EXPECT_EQ(child.output(), "two words||$HOME|from the test|set|removed\n") << "no shell between test and program";
}

TEST(ChildProcessTest, TheProgramStartsWithTheOpenFileLimitAsked) {
  // ulimit -n prints the soft limit, the one openFiles sets here.
  ChildProcess child("sh", {"-c", "ulimit -n"}, {},
                     ChildProcess::Setup{.openFiles = 64, .openFilesHard = std::nullopt});
  ASSERT_TRUE(child.wait_for_exit(kWait));
  child.terminate();
  EXPECT_EQ(child.output(), "64\n");
}

TEST(ChildProcessTest, WaitsForALineWhileTheProgramRuns) {
  // exec replaces the shell with sleep, so the process that SIGTERM ends below is the child
  // itself.
  ChildProcess child("sh", {"-c", "echo starting; echo 'ready on port 4242'; exec sleep 600"});
  EXPECT_EQ(child.wait_for_line("ready", kWait), "ready on port 4242");
  EXPECT_EQ(child.wait_for_line("start", kWait), "starting") << "lines that came earlier count";
  EXPECT_FALSE(child.wait_for_exit(std::chrono::milliseconds(0)));
  EXPECT_EQ(child.terminate().text(), "signal " + std::to_string(SIGTERM));
}

TEST(ChildProcessTest, StopsWaitingForALineWhenTheStreamEnds) {
  // printf writes no newline, so "two" is a line only the end of the stream completes.
  ChildProcess child("sh", {"-c", "echo one >&2; printf two >&2"});
  // Returning at all shows the end of the stream ended the wait: the timeout is
  // far beyond the test's own.
  EXPECT_EQ(child.wait_for_line("never", std::chrono::hours(1), ChildProcess::Stream::Error), std::nullopt);
  EXPECT_EQ(child.wait_for_line("two", kWait, ChildProcess::Stream::Error), "two")
      << "an unfinished last line counts once the stream has ended";
  EXPECT_EQ(child.wait_for_line("one", kWait), std::nullopt) << "the line was on the other stream";
}

TEST(ChildProcessTest, EndsTheWholeGroupEvenWhenItIgnoresSigterm) {
  // The shell and its background child both ignore SIGTERM (an ignored signal is
  // inherited), as a program may that hangs or cleans up for too long.
  ChildProcess child("sh", {"-c", "trap '' TERM; sleep 600 & echo ready; wait"});
  // The shell echoes this after setting the trap and starting sleep, so both processes exist and
  // ignore SIGTERM before they are counted.
  ASSERT_TRUE(child.wait_for_line("ready", kWait));
  ASSERT_EQ(live_processes_in_group(child.pid()).size(), 2u);
  EXPECT_EQ(child.terminate(std::chrono::milliseconds(200)).text(), "signal " + std::to_string(SIGKILL));
  EXPECT_TRUE(live_processes_in_group(child.pid()).empty());
}

TEST(ChildProcessTest, TheProgramGetsDefaultSignalHandling) {
  // Ignored signals survive exec; a program that relies on SIGPIPE ending it would
  // instead go on writing into a closed pipe.
  struct sigaction ignore = {}, old = {};
  // The child must be started while the test process ignores SIGPIPE, and the old disposition is
  // put back right after. If the ignoring were passed on, the shell would outlive its own signal,
  // print "survived" and exit with code 0.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  ChildProcess child("sh", {"-c", "kill -PIPE $$; echo survived"});
  sigaction(SIGPIPE, &old, nullptr);
  std::optional<ChildProcess::ExitStatus> status = child.wait_for_exit(kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "signal " + std::to_string(SIGPIPE));
}

TEST(ChildProcessTest, AProgramThatCannotStartRaises) {
  TempDir dir;
  std::string not_executable = (dir.path() / "script").string();
  // The temporary stream closes at the end of this statement, so the script is complete on disk.
  // It is created without an execute bit, which is why exec refuses it.
  std::ofstream(not_executable) << "#!/bin/sh\necho never\n";

  struct Case {
    std::string program;
    std::string error;
    const char* why;
  };
  const Case cases[] = {
      {"lanternhop-no-such-program", "not found on PATH", "a name is looked up on PATH"},
      {not_executable, "Permission denied", "exec's own failure reaches the caller"},
      {(dir.path() / "absent").string(), "No such file or directory", "a path is used as it stands"},
  };
  for (const Case& c : cases) {
    try {
      // The constructor itself must throw; reaching the next line means the program started.
      ChildProcess child(c.program);
      ADD_FAILURE() << c.program << " started; " << c.why;
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what() << "; " << c.why;
    }
  }
}

}  // namespace
}  // namespace lanternhop
