// Request parameters of a browser page request: its query parameters, then its
// form parameters, each in its own order.
#pragma once

#include <optional>
#include <string>

#include "foundation/fetched_page.h"
#include "foundation/uri.h"

namespace lanternhop {

// The value of the first parameter named exactly `name` (case-sensitive), so a
// query parameter wins over a form parameter of that name; nullopt when none has it.
std::optional<std::string> request_parameter(const Uri& uri, const std::optional<FormParams>& formParams,
                                             const std::string& name);

}  // namespace lanternhop
