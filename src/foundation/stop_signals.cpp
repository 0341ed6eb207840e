// The signal reader on sigwait(2).
#include "foundation/stop_signals.h"

#include <signal.h>
#include <string.h>

#include <mutex>
#include <utility>

#include "foundation/console_log.h"
#include "foundation/labelled_thread.h"
#include "foundation/process_end.h"

namespace lanternhop {
namespace {

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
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
    if (!stop.raised()) {
      log_info("Stopping for " + signal_name(number));
      stop.raise();
      continue;
    }
    if (number == SIGHUP) continue;
    log_warning("Stopping at once; not written: " + unwritten_text());
    end_process(128 + number);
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
