// The signal reader on sigwait(2).
#include "foundation/stop_signals.h"

#include <signal.h>
#include <string.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "foundation/console_log.h"
#include "foundation/labelled_thread.h"
#include "foundation/process_end.h"

namespace lanternhop {
namespace {

// How long a line of the reader may wait for the console: a healthy one takes it at
// once, and one that nobody reads must not hold the reader.
constexpr std::chrono::milliseconds kStopLineWait{1000};
constexpr std::chrono::milliseconds kEndLineWait{100};

// The three, less any ignored when the program started (nohup ignores SIGHUP, a
// shell's background job SIGINT): a blocked signal is kept pending even when ignored,
// so blocking it would let sigwait read what the starter meant to be ignored. The
// program never changes their disposition, so the set is the same whenever asked.
// Async-signal-safe.
sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&set, number);
  }
  return set;
}

struct UnwrittenReport {
  std::mutex lock;
  std::function<std::string()> report;
};

// Never destroyed: the reader may ask for it while the process ends.
UnwrittenReport& unwritten = *new UnwrittenReport;

std::string unwritten_text() {
  std::function<std::string()> report;
  {
    std::lock_guard guard(unwritten.lock);
    report = unwritten.report;
  }
  return report ? report() : "nothing the stop knows of yet";
}

std::string signal_name(int number) {
  switch (number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(number);
  }
}

void read_stop_signals(const StopSignal& stop) {
  const sigset_t set = stop_signal_set();
  for (;;) {
    int number = 0;
    if (sigwait(&set, &number) != 0) continue;
    // The stop before any line, and no line may hold the reader: a console nobody
    // reads would otherwise keep the stop and the immediate end from ever coming.
    if (!stop.raised()) {
      write_console_line_unheld("INFO: Stopping for " + signal_name(number), kStopLineWait, [&] { stop.raise(); });
      continue;
    }
    if (number == SIGHUP) continue;
    // The report reads what a thread stuck on the console may hold.
    if (console_takes_line_within(kEndLineWait))
      write_console_line_unheld("WARNING: Stopping at once; not written: " + unwritten_text(), kEndLineWait);
    end_process_at_once(128 + number);
  }
}

}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblock_stop_signals() {
  const sigset_t set = stop_signal_set();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void set_unwritten_report(std::function<std::string()> report) {
  std::lock_guard guard(unwritten.lock);
  unwritten.report = std::move(report);
}

void start_stop_signal_reader(const StopSignal& stop) {
  fork_labelled("lhn:signals", [stop] { read_stop_signals(stop); });
}

}  // namespace lanternhop
