// Request parameters of a browser page request: its query parameters, then its
// form parameters, each in its own order.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

#include "foundation/fetched_page.h"
#include "foundation/uri.h"

namespace lanternhop {

// The parts one after the other, each in its own order; an absent part adds nothing.
FormParams joined_parameters(std::initializer_list<std::optional<FormParams>> parts);

// The query parameters of the URI followed by the form parameters.
FormParams request_parameters(const Uri& uri, const std::optional<FormParams>& formParams);

// The value of the first parameter named exactly `name` (case-sensitive), so a
// query parameter wins over a form parameter of that name; nullopt when none has it.
std::optional<std::string> request_parameter(const Uri& uri, const std::optional<FormParams>& formParams,
                                             const std::string& name);

}  // namespace lanternhop
