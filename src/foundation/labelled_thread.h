// The one way background threads start, and the wrapper that reports an error on
// its way through. Every error that ends a thread becomes one WARNING line.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "foundation/console_log.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/secret_mask.h"

namespace lanternhop {

// Starts `action` at once on a thread of its own, taken from process_thread_pool() and
// named after `label` while it runs, and returns. An error that ends the action is
// printed as "WARNING: " + label + " exception: " + its text, with secrets (a pwd in a
// URL, say) masked. When no thread can be started, prints "WARNING: " + label + ":
// no thread could be started: " + the error's text and raises it (std::system_error);
// the caller answers whoever waits for the action.
void fork_labelled(const std::string& label, std::function<void()> action);

// For tests: from now on fork_labelled fails, as in a process out of threads
// (EAGAIN), for every label that `refuse` picks; an empty function ends that.
void refuse_thread_starts(std::function<bool(const std::string& label)> refuse);

// Called by a fork_labelled action that ends a long-lived worker for idleness: its
// thread ends with it instead of idling in the pool for another minute.
void end_thread_with_action();

// Runs `action`; when it raises, prints "DEBUG: " + label + " exception: " + text
// and raises the same error again.
template <class F>
auto log_and_rethrow(const std::string& label, F&& action) -> decltype(action()) {
  try {
    return action();
  } catch (...) {
    log_debug(mask_secrets(label + " exception: " + error_text(std::current_exception())));
    throw;
  }
}

}  // namespace lanternhop
