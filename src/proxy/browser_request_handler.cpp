// Placeholder until the browser-request handler lands.
#include "proxy/browser_request_handler.h"

#include "foundation/lanternhop_exception.h"

namespace lanternhop {

HttpResponse handleBrowserRequest(const Uri&, const std::optional<FormParams>&, const RefType&) {
  throw LanternhopException::Internal("the browser-request handler is not built yet");
}

}  // namespace lanternhop
