// Placeholder for the browser-request handler, which is being built on its own
// branch; replaced by it when that lands.
#pragma once

#include <optional>

#include "foundation/fetched_page.h"
#include "foundation/request_context.h"
#include "game/http_message.h"

namespace lanternhop {

// Raises InternalError "the browser-request handler is not built yet".
HttpResponse handleBrowserRequest(const Uri& uri, const std::optional<FormParams>& params, const RefType& ref);

}  // namespace lanternhop
