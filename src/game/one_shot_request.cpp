#include "game/one_shot_request.h"

#include "foundation/console_log.h"
#include "foundation/lanternhop_exception.h"
#include "game/http_exchange.h"
#include "game/https_request.h"
#include "game/response_reader.h"
#include "game/server_route.h"

namespace lanternhop {
namespace {

OneShotReply reply_of(const Uri& uri, ConnResult<HttpResponse> result, const std::string& label) {
  if (const ConnError* error = std::get_if<ConnError>(&result)) {
    std::string text = conn_error_text(*error);
    log_warning(label + ": " + text);
    throw LanternhopException::Internal(label + "[" + text + "]");
  }
  HttpResponse& response = std::get<HttpResponse>(result);
  return OneShotReply{uri, std::move(response.body), header_pairs(response.headers), response_status_code(response)};
}

}  // namespace

OneShotReply doHTTPreq(const std::pair<Uri, HttpRequest>& request) {
  const auto& [uri, http] = request;
  return reply_of(uri, is_https_uri(http.uri) ? https_request(http) : http_request(http), "doHTTPreq");
}

OneShotReply doHTTPSreq(const std::pair<Uri, HttpRequest>& request) {
  const auto& [uri, http] = request;
  return reply_of(uri, https_request(http), "doHTTPSreq");
}

}  // namespace lanternhop
