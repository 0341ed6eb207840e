// Result hand-over with a bounded wait.
#include "proxy/processing_result_slot.h"

#include <optional>
#include <utility>

#include "foundation/uri.h"
#include "proxy/message_box.h"

namespace lanternhop {

std::shared_ptr<ProcessedResult> placeholder_failure(const std::string& message) {
  return std::make_shared<ProcessedResult>(ProcessedResult::failed(
      insert_page_error_box(message, kProcessingPlaceholderPage), parse_uri_ref("/error"), {}, 500));
}

ProcessedResultWait bounded_result_wait(ProcessedResultSlot slot,
                                        std::function<std::shared_ptr<ProcessedResult>()> onTimeout,
                                        std::chrono::milliseconds limit) {
  return [slot = std::move(slot), onTimeout = std::move(onTimeout), limit] {
    if (std::optional<std::shared_ptr<ProcessedResult>> result = slot.wait_for(limit)) return *result;
    // The first fill wins, so a late worker and a second timed-out waiter both
    // leave this one result in place.
    slot.fill(onTimeout());
    return slot.wait();
  };
}

}  // namespace lanternhop
