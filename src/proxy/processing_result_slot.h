// The hand-over between a processor's worker thread and whoever waits for its
// result (a script's page-load callback, the chat handler), and the error page of a
// request that produced no game page at all. Relies on the one-shot slot and the
// message box.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "foundation/one_shot.h"
#include "foundation/processed_result.h"

namespace lanternhop {

using ProcessedResultWait = std::function<std::shared_ptr<ProcessedResult>()>;
using ProcessedResultSlot = OneShot<std::shared_ptr<ProcessedResult>>;

// The page that an error box is put into when there is no game page to show.
inline constexpr const char* kProcessingPlaceholderPage = "{ Lanternhop page processing. }";

// Far beyond every wait of a worker on the game server, so it ends only a worker
// that would otherwise never hand back a result.
inline constexpr std::chrono::minutes kResultWait{30};

// Failed: the red box of `message` over the placeholder page, URI "/error", no
// headers, status 500.
std::shared_ptr<ProcessedResult> placeholder_failure(const std::string& message);

// A waiter that may run any number of times, from any thread, and always yields the
// slot's one result. When the slot is still empty after `limit`, it fills the slot
// with what `onTimeout` gives (unless the worker filled it first) and yields that.
ProcessedResultWait bounded_result_wait(ProcessedResultSlot slot,
                                        std::function<std::shared_ptr<ProcessedResult>()> onTimeout,
                                        std::chrono::milliseconds limit = kResultWait);

}  // namespace lanternhop
