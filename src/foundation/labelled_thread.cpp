#include "foundation/labelled_thread.h"

#include "foundation/thread_pool.h"

namespace lanternhop {

void fork_labelled(const std::string& label, std::function<void()> action) {
  process_thread_pool().start(label, [label, action = std::move(action)] {
    try {
      action();
    } catch (...) {
      log_warning(mask_secrets(label + " exception: " + error_text(std::current_exception())));
    }
  });
}

void end_thread_with_action() { ThreadPool::end_this_thread_after_task(); }

}  // namespace lanternhop
