#include "foundation/console_log.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/labelled_thread.h"
#include "foundation/log_value_cut.h"
#include "foundation/utf8_text.h"

namespace lanternhop {
namespace {

struct Console {
  std::mutex lock;
  RepeatedLines repeats;
  std::shared_ptr<const Clock> clock = real_clock();
  // Whether "lhn:linesummary" runs; it ends once nothing is held.
  bool summaryThread = false;
  std::condition_variable summaryWake;
};

// Never destroyed: detached threads may still print while the process exits.
Console& console = *new Console;
std::atomic<ConsoleSink> console_sink{nullptr};
std::atomic<ConsoleSink> console_error_sink{nullptr};
// Set once a stream's reader is gone or its descriptor closed; never cleared.
std::atomic<bool> output_gone{false};
std::atomic<bool> error_gone{false};

// Called with the console's lock held. Each line is flushed, so the lines of the
// two streams keep the order in which they were written.
void emit(std::string line, ConsoleStream stream = ConsoleStream::Output) {
  bool error = stream == ConsoleStream::Error;
  if (ConsoleSink sink = (error ? console_error_sink : console_sink).load()) {
    sink(line);
    return;
  }
  std::FILE* file = error ? stderr : stdout;
  line.push_back('\n');
  errno = 0;
  std::fwrite(line.data(), 1, line.size(), file);
  std::fflush(file);
  if (std::ferror(file)) {
    int failure = errno;
    std::clearerr(file);
    if (failure == EPIPE || failure == EBADF) (error ? error_gone : output_gone).store(true);
  }
}

// For a thread the console must never hold: the lock is held for one line's write
// at a time, so when it is free at all it is had within a millisecond.
bool lock_by(std::unique_lock<std::mutex>& guard, std::chrono::steady_clock::time_point deadline) {
  while (!guard.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits until the descriptor takes at least a pipe's atomic write, or `deadline`.
bool has_room_by(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLOUT, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0) return (entry.revents & POLLOUT) != 0;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// Past stdio, whose stream lock a thread stuck in a write holds: each write at most
// PIPE_BUF bytes, after poll() saw room for it, so none of them can block.
bool write_by(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!has_room_by(fd, deadline)) return false;
    ssize_t written = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
    if (written < 0 && errno != EINTR && errno != EAGAIN) return false;
    if (written > 0) bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void emit_all(std::vector<std::string>& lines) {
  for (std::string& line : lines) emit(std::move(line));
}

// Writes each held summary when its second ends, for as long as any is held.
void run_summaries() {
  std::unique_lock lock(console.lock);
  for (;;) {
    std::optional<RepeatedLines::TimePoint> next = console.repeats.next_due();
    if (!next) break;
    RepeatedLines::TimePoint now = console.clock->now();
    if (*next <= now) {
      std::vector<std::string> due = console.repeats.take_due(now);
      emit_all(due);
      continue;
    }
    // Never longer than a window: after the clock is set back, `next` lies far ahead.
    console.summaryWake.wait_for(lock, std::min<RepeatedLines::TimePoint::duration>(*next - now, console.repeats.window()));
  }
  console.summaryThread = false;
}

void start_summaries() {
  try {
    fork_labelled("lhn:linesummary", run_summaries);
  } catch (const std::system_error&) {
    // Without the thread the summaries go out with the next line, or at the end.
    std::lock_guard guard(console.lock);
    console.summaryThread = false;
  }
}

// `line` is masked, bounded and UTF-8.
void write_prepared(std::string line) {
  bool start = false;
  {
    std::lock_guard guard(console.lock);
    std::vector<std::string> due;
    std::optional<RepeatedLines::TimePoint> before = console.repeats.next_due();
    bool write = console.repeats.admit(line, console.clock->now(), due);
    emit_all(due);
    if (write) emit(std::move(line));
    std::optional<RepeatedLines::TimePoint> after = console.repeats.next_due();
    if (!console.summaryThread && after) start = console.summaryThread = true;
    // A window that ends before the one the thread waits for.
    else if (after && (!before || *after < *before)) console.summaryWake.notify_one();
  }
  if (start) start_summaries();
}

// `line` is masked, bounded and UTF-8; the repeat limit does not count it.
void write_unlimited(std::string line, ConsoleStream stream) {
  std::lock_guard guard(console.lock);
  std::vector<std::string> due = console.repeats.take_due(console.clock->now());
  emit_all(due);
  emit(std::move(line), stream);
}

}  // namespace

void write_console_line(const std::string& text) {
  // Texts hold one byte per character; the console takes UTF-8.
  write_prepared(encode_utf8(bounded_log_line(text)));
}

void write_console_utf8_line(std::string_view bytes, ConsoleStream stream) {
  write_console_utf8_line(bytes, bytes.size(), stream);
}

void write_console_utf8_line(std::string_view head, std::size_t length, ConsoleStream stream) {
  write_unlimited(bounded_log_line(std::string(head), length), stream);
}

void write_console_error_line(const std::string& text) {
  write_unlimited(encode_utf8(bounded_log_line(text)), ConsoleStream::Error);
}

bool write_console_line_unheld(const std::string& text, std::chrono::milliseconds wait,
                               const std::function<void()>& first) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string line = encode_utf8(bounded_log_line(text));
  std::unique_lock guard(console.lock, std::try_to_lock);
  if (first) first();
  if (!guard.owns_lock() && !lock_by(guard, deadline)) return false;
  if (ConsoleSink sink = console_sink.load()) {
    sink(line);
    return true;
  }
  line.push_back('\n');
  return write_by(STDOUT_FILENO, line, deadline);
}

bool console_takes_line_within(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock guard(console.lock, std::defer_lock);
  return lock_by(guard, deadline) && (console_sink.load() != nullptr || has_room_by(STDOUT_FILENO, deadline));
}

bool console_stream_gone(ConsoleStream stream) {
  return (stream == ConsoleStream::Error ? error_gone : output_gone).load();
}

void hold_closed_console_streams() {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int held = ::open("/dev/null", O_RDONLY);
    if (held < 0 || held == fd) continue;
    ::dup2(held, fd);
    ::close(held);
  }
}

void flush_held_console_lines() {
  std::lock_guard guard(console.lock);
  std::vector<std::string> held = console.repeats.take_all();
  emit_all(held);
}

void set_console_sink(ConsoleSink sink) { console_sink.store(sink); }
void set_console_error_sink(ConsoleSink sink) { console_error_sink.store(sink); }

void set_console_repeats(std::shared_ptr<const Clock> clock, RepeatLimits limits) {
  std::lock_guard guard(console.lock);
  console.clock = clock ? std::move(clock) : real_clock();
  console.repeats = RepeatedLines(limits);
  console.summaryWake.notify_all();
}

void log_debug(const std::string& text) { write_console_line("DEBUG: " + text); }
void log_info(const std::string& text) { write_console_line("INFO: " + text); }
void log_warning(const std::string& text) { write_console_line("WARNING: " + text); }
void log_error(const std::string& text) { write_console_line("ERROR: " + text); }
void log_plain(const std::string& text) { write_console_line(text); }

}  // namespace lanternhop
