// The log queue threads.
#include "foundation/log_channels.h"

#include <thread>

#include "foundation/labelled_thread.h"
#include "foundation/text_log_file.h"
#include "foundation/text_logs.h"

namespace lanternhop {
namespace {

// How long the log thread lets a burst gather after each round: the lines of one
// page then cost the writer a few wake-ups and writes instead of one of each per line.
constexpr auto kGatherTime = std::chrono::milliseconds(2);

// One failed line (a full disk, say) must not silence every later one.
void run_reporting(const std::function<void()>& action) {
  try {
    log_and_rethrow("writelog", action);
  } catch (...) {
    log_warning("lhn:logchan exception: " + error_text(std::current_exception()));
  }
}

// Runs what waited in the queue in order. Lines go to a batch that is written before
// any other action runs, so each log's lines keep their order among themselves and
// with what such an action writes.
void run_round(std::deque<LogAction>& actions) {
  LineBatch lines;
  auto write_lines = [&lines] {
    lines.write([](std::exception_ptr error) { run_reporting([&error] { std::rethrow_exception(error); }); });
  };
  for (LogAction& action : actions) {
    if (QueuedLine* line = action.target<QueuedLine>()) {
      run_reporting([&] { line->add_to(lines); });
      continue;
    }
    write_lines();
    run_reporting(action);
  }
  write_lines();
}

}  // namespace

LogChannels setup_log_channels() {
  LogQueue discardQueue;
  fork_labelled("lhn:droplogchan", [discardQueue] {
    for (;;) discardQueue.drain();
  });

  LogQueue logQueue;
  fork_labelled("lhn:logchan", [logQueue] {
    for (;;) {
      std::deque<LogAction> actions = logQueue.drain();
      run_round(actions);
      actions.clear();
      std::this_thread::sleep_for(kGatherTime);
    }
  });

  return LogChannels{logQueue, discardQueue};
}

bool wait_for_log_queue(const LogQueue& logQueue, std::chrono::steady_clock::time_point deadline) {
  OneShot<bool> reached;
  logQueue.push([reached] { reached.fill(true); });
  return reached.wait_until(deadline).has_value();
}

}  // namespace lanternhop
