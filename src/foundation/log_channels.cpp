// The log queue threads.
#include "foundation/log_channels.h"

#include "foundation/labelled_thread.h"

namespace lanternhop {

LogChannels setup_log_channels() {
  LogQueue discardQueue;
  fork_labelled("lhn:droplogchan", [discardQueue] {
    for (;;) discardQueue.pop();
  });

  LogQueue logQueue;
  fork_labelled("lhn:logchan", [logQueue] {
    for (;;) {
      LogAction action = logQueue.pop();
      // One failed line (a full disk, say) must not silence every later one.
      try {
        log_and_rethrow("writelog", action);
      } catch (...) {
        log_warning("lhn:logchan exception: " + error_text(std::current_exception()));
      }
    }
  });

  return LogChannels{logQueue, discardQueue};
}

}  // namespace lanternhop
