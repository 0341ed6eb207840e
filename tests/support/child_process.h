// A program run as a child process by a test: started with its arguments and
// environment, its standard output and error captured (or its output left unread,
// or closed), lines waited for, its exit status collected with a time limit. The
// program and everything it starts share a process group of their own, and the
// whole group is ended when the object goes, so a failing test leaves nothing
// running. The waits and readers may be called from any thread; terminate() only
// from the owner's. Relies on Linux (/proc, prctl).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lanternhop::testing {

class ChildProcess {
 public:
  // Changes to the test's own environment for the program: a value sets the
  // variable, nullopt removes it.
  using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

  struct ExitStatus {
    int code = -1;   // the exit code, or -1 when a signal ended the program
    int signal = 0;  // the signal that ended it, or 0
    bool operator==(const ExitStatus&) const = default;
    std::string text() const;  // "exit code 3", "signal 9"
  };

  enum class Stream { Output, Error };

  // What the program's standard output is.
  enum class Output {
    Captured,    // a pipe read into output()
    Unread,      // a pipe of one page that nobody reads: once full, every write waits
    ClosedPipe,  // a pipe whose reading end is closed: every write fails (EPIPE)
    Closed,      // no descriptor at all
  };

  // How the program starts besides its arguments and environment. Each limit at
  // most the test's own hard limit.
  struct Setup {
    std::optional<unsigned long> openFiles;      // its soft limit of open descriptors
    std::optional<unsigned long> openFilesHard;  // its hard limit (the soft one too, when lower)
    // Ignored from the start, as nohup (SIGHUP) or a shell's background job
    // (SIGINT) leaves them; every other signal has its default handling.
    std::vector<int> ignoredSignals{};
    Output output = Output::Captured;
  };

  // Starts `program` (a path, or a name looked up on PATH) with the arguments
  // after its name, standard input from /dev/null and `setup`. Raises
  // std::runtime_error when it cannot be found or started. The program is killed
  // when the thread that started it ends, so a test process that dies leaves no
  // program behind: start it on the thread that owns this object.
  ChildProcess(const std::string& program, std::vector<std::string> arguments, const EnvironmentChanges& environment,
               Setup setup);
  // With Setup{}.
  explicit ChildProcess(const std::string& program, std::vector<std::string> arguments = {},
                        const EnvironmentChanges& environment = {});
  // terminate().
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Also the id of its process group.
  pid_t pid() const { return pid_; }

  // Everything the program (and its group) wrote to the stream so far; all of it
  // once terminate() has returned. Empty for an output that is not Captured.
  std::string output() const;
  std::string error_output() const;

  // The first line of the stream (without its line feed) that holds `fragment`,
  // as soon as it is there; nullopt when the stream ends or `timeout` passes
  // without one. An unfinished last line counts once the stream has ended.
  std::optional<std::string> wait_for_line(const std::string& fragment, std::chrono::milliseconds timeout,
                                           Stream stream = Stream::Output) const;

  // How many bytes wait in an Unread output's pipe (at most a page); 0 for the others.
  std::size_t unread_output_bytes() const;

  // The program's exit status once it has ended; nullopt when it still runs after
  // `timeout`.
  std::optional<ExitStatus> wait_for_exit(std::chrono::milliseconds timeout) const;

  // Ends the program and every process of its group: SIGTERM, at most `grace` for
  // the program to end, then SIGKILL to the group; returns once no process of the
  // group is left (bounded) and gives the program's exit status. A program that
  // has already ended keeps its status; calling again changes nothing.
  ExitStatus terminate(std::chrono::milliseconds grace = std::chrono::seconds(10));

 private:
  void read_streams();
  void wait_for_program();

  pid_t pid_ = -1;
  Output output_kind_ = Output::Captured;
  int output_fd_ = -1;  // read only when Captured
  int error_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};  // written once by terminate(): the reader stops

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string output_;
  std::string error_output_;
  bool output_ended_ = false;
  bool error_ended_ = false;
  std::optional<ExitStatus> status_;
  bool terminated_ = false;

  std::thread reader_;
  std::thread waiter_;
};

// The processes of the group that are still alive (zombies waiting to be reaped do
// not count). Read from /proc.
std::vector<pid_t> live_processes_in_group(pid_t group);

}  // namespace lanternhop::testing
