// The process's two log queues and the threads behind them: the log queue, whose
// actions are run one at a time in arrival order, and the discard queue, whose
// actions are dropped unrun.
#pragma once

#include <chrono>

#include "foundation/request_context.h"

namespace lanternhop {

struct LogChannels {
  LogQueue logQueue;
  LogQueue discardQueue;
};

// Makes the discard queue and starts "lhn:droplogchan", then the log queue and
// "lhn:logchan". Both queues are unbounded and take actions from any thread.
// The log thread takes everything waiting at once and writes the text-log lines
// (QueuedLine) among it with one write per log, so a line reaches its file a few
// milliseconds at most after it was queued, behind the work queued before it.
// A log action that raises prints "DEBUG: writelog exception: " + text and
// "WARNING: lhn:logchan exception: " + text, and the thread goes on with the next
// action. The threads live as long as the process.
LogChannels setup_log_channels();

// Waits until the log thread has run everything queued on `logQueue` before the
// call (its lines written), or until `deadline`; true when done.
bool wait_for_log_queue(const LogQueue& logQueue, std::chrono::steady_clock::time_point deadline);

}  // namespace lanternhop
