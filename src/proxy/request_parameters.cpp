// Request parameter lookup over the form-decoded query and the decoded body.
#include "proxy/request_parameters.h"

#include <iterator>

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

void append_parameters(FormParams& joined, const std::optional<FormParams>& part) {
  if (part) joined.insert(joined.end(), part->begin(), part->end());
}

void append_parameters(FormParams& joined, std::optional<FormParams>&& part) {
  if (!part) return;
  if (joined.empty())
    joined = std::move(*part);
  else
    joined.insert(joined.end(), std::make_move_iterator(part->begin()), std::make_move_iterator(part->end()));
  part.reset();
}

FormParams request_parameters(const Uri& uri, const std::optional<FormParams>& formParams) {
  return joined_parameters(uri_query_params(uri), formParams);
}

FormParams request_parameters(const Uri& uri, std::optional<FormParams>&& formParams) {
  return joined_parameters(uri_query_params(uri), std::move(formParams));
}

std::optional<std::string> request_parameter(const Uri& uri, const std::optional<FormParams>& formParams,
                                             const std::string& name) {
  if (std::optional<std::string> fromQuery = first_named(uri_query_params(uri), name)) return fromQuery;
  return first_named(formParams, name);
}

}  // namespace lanternhop
