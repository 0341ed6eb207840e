// Request parameter lookup over the form-decoded query and the decoded body.
#include "proxy/request_parameters.h"

#include "foundation/uri_query.h"

namespace lanternhop {
namespace {

std::optional<std::string> first_named(const std::optional<FormParams>& params, const std::string& name) {
  if (!params) return std::nullopt;
  for (const auto& [key, value] : *params)
    if (key == name) return value;
  return std::nullopt;
}

}  // namespace

FormParams joined_parameters(std::initializer_list<std::optional<FormParams>> parts) {
  FormParams joined;
  for (const std::optional<FormParams>& part : parts)
    if (part) joined.insert(joined.end(), part->begin(), part->end());
  return joined;
}

FormParams request_parameters(const Uri& uri, const std::optional<FormParams>& formParams) {
  return joined_parameters({uri_query_params(uri), formParams});
}

std::optional<std::string> request_parameter(const Uri& uri, const std::optional<FormParams>& formParams,
                                             const std::string& name) {
  if (std::optional<std::string> fromQuery = first_named(uri_query_params(uri), name)) return fromQuery;
  return first_named(formParams, name);
}

}  // namespace lanternhop
