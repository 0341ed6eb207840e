// Child processes through fork and execve. The exit is watched with waitid and
// WNOWAIT, so the program stays a zombie, and its process group id stays reserved,
// until terminate() has signalled the group: a later signal can never reach an
// unrelated group that reused the number.
#include "support/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "foundation/program_search.h"

extern char** environ;

namespace lanternhop::testing {
namespace {

// How long terminate() waits for the group to empty and the streams to end after
// the SIGKILL; a process that escaped the group may hold a stream open.
constexpr std::chrono::seconds kCleanupLimit{10};

std::vector<std::string> child_environment(const ChildProcess::EnvironmentChanges& changes) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::size_t equals = text.find('=');
    if (equals != std::string::npos) variables.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  for (const auto& [name, value] : changes) {
    if (value)
      variables[name] = *value;
    else
      variables.erase(name);
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : variables) result.push_back(name + "=" + value);
  return result;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::runtime_error start_error(const std::string& program, int error) {
  return std::runtime_error("cannot start " + program + ": " + std::strerror(error));
}

// The first line of `text` that holds `fragment`; the unfinished rest counts only
// when `ended`.
std::optional<std::string> line_with(const std::string& text, const std::string& fragment, bool ended) {
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos && !ended) return std::nullopt;
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.find(fragment) != std::string::npos) return line;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string ChildProcess::ExitStatus::text() const {
  return signal != 0 ? "signal " + std::to_string(signal) : "exit code " + std::to_string(code);
}

ChildProcess::ChildProcess(const std::string& program, std::vector<std::string> arguments,
                           const EnvironmentChanges& environment, Setup setup) {
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    std::optional<std::string> found = find_program_on_path(program);
    if (!found) throw std::runtime_error("cannot start " + program + ": not found on PATH");
    path = *found;
  }
  // Everything the child needs is made before the fork: between fork and exec only
  // async-signal-safe calls are allowed in a threaded process.
  arguments.insert(arguments.begin(), program);
  std::vector<std::string> environment_texts = child_environment(environment);
  std::vector<char*> argv = pointers_to(arguments);
  std::vector<char*> envp = pointers_to(environment_texts);
  rlimit openFiles{};
  const bool limitsOpenFiles = setup.openFiles || setup.openFilesHard;
  if (limitsOpenFiles) {
    if (::getrlimit(RLIMIT_NOFILE, &openFiles) != 0) throw start_error(program, errno);
    if (setup.openFilesHard) openFiles.rlim_max = std::min<rlim_t>(*setup.openFilesHard, openFiles.rlim_max);
    if (setup.openFiles) openFiles.rlim_cur = *setup.openFiles;
    openFiles.rlim_cur = std::min(openFiles.rlim_cur, openFiles.rlim_max);
  }
  output_kind_ = setup.output;

  int output_pipe[2] = {-1, -1}, error_pipe[2] = {-1, -1}, exec_pipe[2] = {-1, -1};
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto close_all = [&] {
    for (int* fd : {&output_pipe[0], &output_pipe[1], &error_pipe[0], &error_pipe[1], &exec_pipe[0], &exec_pipe[1],
                    &null_fd, &wake_pipe_[0], &wake_pipe_[1]})
      close_fd(*fd);
  };
  if (null_fd < 0 || ::pipe2(output_pipe, O_CLOEXEC) != 0 || ::pipe2(error_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(exec_pipe, O_CLOEXEC) != 0 || ::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    int error = errno;
    close_all();
    throw start_error(program, error);
  }

  if (output_kind_ == Output::Unread) (void)::fcntl(output_pipe[0], F_SETPIPE_SZ, 4096);
  if (output_kind_ == Output::ClosedPipe) close_fd(output_pipe[0]);

  pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child < 0) {
    int error = errno;
    close_all();
    throw start_error(program, error);
  }
  if (child == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent died before the line above
    ::dup2(null_fd, 0);
    if (output_kind_ == Output::Closed)
      ::close(1);
    else
      ::dup2(output_pipe[1], 1);
    ::dup2(error_pipe[1], 2);
    // Ignored signals and the signal mask would pass through exec: a test that
    // ignores SIGPIPE must not hand that to the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int number = 1; number < NSIG; ++number) ::signal(number, SIG_DFL);
    for (int number : setup.ignoredSignals) ::signal(number, SIG_IGN);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);  // descriptors some other code left inheritable
    if (limitsOpenFiles && ::setrlimit(RLIMIT_NOFILE, &openFiles) != 0) {
      int error = errno;
      (void)!::write(exec_pipe[1], &error, sizeof error);
      ::_exit(127);
    }
    ::execve(path.c_str(), argv.data(), envp.data());
    int error = errno;
    (void)!::write(exec_pipe[1], &error, sizeof error);
    ::_exit(127);
  }

  ::setpgid(child, child);  // also here, so the group exists whichever side runs first
  close_fd(output_pipe[1]);
  close_fd(error_pipe[1]);
  close_fd(exec_pipe[1]);
  close_fd(null_fd);
  int exec_error = 0;
  ssize_t got;
  while ((got = ::read(exec_pipe[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  close_fd(exec_pipe[0]);
  if (got > 0) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    close_all();
    throw start_error(program, exec_error);
  }

  pid_ = child;
  output_fd_ = output_pipe[0];
  error_fd_ = error_pipe[0];
  reader_ = std::thread([this] { read_streams(); });
  waiter_ = std::thread([this] { wait_for_program(); });
}

ChildProcess::ChildProcess(const std::string& program, std::vector<std::string> arguments,
                           const EnvironmentChanges& environment)
    : ChildProcess(program, std::move(arguments), environment, Setup{}) {}

ChildProcess::~ChildProcess() { terminate(); }

void ChildProcess::read_streams() {
  bool output_open = output_kind_ == Output::Captured, error_open = true;
  if (!output_open) {
    std::lock_guard lock(mutex_);
    output_ended_ = true;
  }
  while (output_open || error_open) {
    pollfd entries[3] = {{output_open ? output_fd_ : -1, POLLIN, 0},
                         {error_open ? error_fd_ : -1, POLLIN, 0},
                         {wake_pipe_[0], POLLIN, 0}};
    int ready = ::poll(entries, 3, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || entries[2].revents != 0) break;
    for (int which : {0, 1}) {
      if (entries[which].revents == 0) continue;
      char chunk[65536];
      ssize_t n = ::read(entries[which].fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (n > 0) {
        (which == 0 ? output_ : error_output_).append(chunk, static_cast<std::size_t>(n));
      } else {
        (which == 0 ? output_open : error_open) = false;
        (which == 0 ? output_ended_ : error_ended_) = true;
      }
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  output_ended_ = error_ended_ = true;
  changed_.notify_all();
}

void ChildProcess::wait_for_program() {
  siginfo_t info{};
  int result;
  while ((result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
  }
  ExitStatus status;
  if (result == 0 && info.si_code == CLD_EXITED)
    status.code = info.si_status;
  else if (result == 0)
    status.signal = info.si_status;
  std::lock_guard lock(mutex_);
  status_ = status;
  changed_.notify_all();
}

std::string ChildProcess::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

std::string ChildProcess::error_output() const {
  std::lock_guard lock(mutex_);
  return error_output_;
}

std::optional<std::string> ChildProcess::wait_for_line(const std::string& fragment, std::chrono::milliseconds timeout,
                                                       Stream stream) const {
  std::unique_lock lock(mutex_);
  const std::string& text = stream == Stream::Output ? output_ : error_output_;
  const bool& ended = stream == Stream::Output ? output_ended_ : error_ended_;
  std::optional<std::string> line;
  changed_.wait_for(lock, timeout, [&] {
    line = line_with(text, fragment, ended);
    return line || ended;
  });
  return line;
}

std::size_t ChildProcess::unread_output_bytes() const {
  int waiting = 0;
  if (output_kind_ != Output::Unread || ::ioctl(output_fd_, FIONREAD, &waiting) != 0) return 0;
  return static_cast<std::size_t>(waiting);
}

std::optional<ChildProcess::ExitStatus> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return status_.has_value(); });
  return status_;
}

ChildProcess::ExitStatus ChildProcess::terminate(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mutex_);
    if (terminated_) return *status_;
  }
  if (!wait_for_exit(std::chrono::milliseconds(0))) {
    ::kill(-pid_, SIGTERM);
    wait_for_exit(grace);
  }
  // The program is alive or a zombie, so the group still exists: its orphans are
  // reached too.
  ::kill(-pid_, SIGKILL);
  waiter_.join();
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }

  // Processes of the group end a little after the signal; their files (a browser
  // profile, say) are only safe to remove once they are gone. Nothing reports the
  // end of a process that is not our child, so this looks.
  auto deadline = std::chrono::steady_clock::now() + kCleanupLimit;
  while (!live_processes_in_group(pid_).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return output_ended_ && error_ended_; });
  }
  char wake = 'x';
  (void)!::write(wake_pipe_[1], &wake, 1);
  reader_.join();
  for (int* fd : {&output_fd_, &error_fd_, &wake_pipe_[0], &wake_pipe_[1]}) close_fd(*fd);

  std::lock_guard lock(mutex_);
  terminated_ = true;
  return *status_;
}

std::vector<pid_t> live_processes_in_group(pid_t group) {
  std::vector<pid_t> live;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return live;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // it ended meanwhile
    // "pid (name) state ppid pgrp ...": the name may hold anything, even ") ".
    std::size_t name_end = line.rfind(')');
    if (name_end == std::string::npos) continue;
    char state = 0;
    long parent = 0, process_group = 0;
    if (std::sscanf(line.c_str() + name_end + 1, " %c %ld %ld", &state, &parent, &process_group) != 3) continue;
    if (process_group == group && state != 'Z' && state != 'X') live.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return live;
}

}  // namespace lanternhop::testing
