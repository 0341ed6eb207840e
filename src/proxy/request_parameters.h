// Request parameters of a browser page request: its query parameters, then its
// form parameters, each in its own order.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "foundation/fetched_page.h"
#include "foundation/uri.h"

namespace lanternhop {

// Appends the part's pairs to `joined`; an absent part adds nothing. A part passed
// as an rvalue gives up its pairs instead of having them copied: a form may hold a
// whole request's worth of bytes.
void append_parameters(FormParams& joined, const std::optional<FormParams>& part);
void append_parameters(FormParams& joined, std::optional<FormParams>&& part);

// The parts one after the other, each in its own order; an absent part adds nothing.
template <class... Parts>
FormParams joined_parameters(Parts&&... parts) {
  FormParams joined;
  (append_parameters(joined, std::forward<Parts>(parts)), ...);
  return joined;
}

// The query parameters of the URI followed by the form parameters.
FormParams request_parameters(const Uri& uri, const std::optional<FormParams>& formParams);
FormParams request_parameters(const Uri& uri, std::optional<FormParams>&& formParams);

// The value of the first parameter named exactly `name` (case-sensitive), so a
// query parameter wins over a form parameter of that name; nullopt when none has it.
std::optional<std::string> request_parameter(const Uri& uri, const std::optional<FormParams>& formParams,
                                             const std::string& name);

}  // namespace lanternhop
