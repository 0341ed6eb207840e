/*
 * Sends one request over a new TLS connection and reads its answer, with the port and the trusted
 * certificates open to change through environment variables. The request is written as given, so
 * the caller must have finished its headers beforehand.
 */
#include "game/https_request.h"

#include <charconv>

#include "foundation/environment.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/uri.h"
#include "game/http_headers.h"
#include "game/request_building.h"
#include "game/response_reader.h"
#include "game/server_route.h"

namespace lanternhop {
namespace {

constexpr int kHttpsPort = 443;

}  // namespace

int https_port() {
  std::optional<std::string> value = lookup_env("LANTERNHOP_HTTPS_PORT");
  if (!value) return kHttpsPort;
  int port = 0;
  auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), port);
  // from_chars stops at the first character that is no digit, so "8443x" leaves `end` short of the
  // text's end and gives 443, as do "0" and "65536".
  if (error != std::errc() || end != value->data() + value->size() || port < 1 || port > 65535) return kHttpsPort;
  return port;
}

std::optional<std::string> tls_ca_file() { return lookup_env("LANTERNHOP_TLS_CA_FILE"); }

ConnResult<HttpResponse> https_request(const HttpRequest& request, std::chrono::milliseconds read_timeout,
                                       std::shared_ptr<PacedDeadline> pace) {
  if (!request.uri.authority || request.uri.authority->host.empty())
    throw LanternhopException::Internal("https_request: no host in " + uri_to_string(request.uri));
  // The User-Agent is handed over separately because the route may need it before the request
  // itself goes out, for a proxy's CONNECT.
  std::string userAgent = find_header(request.headers, "User-Agent").value_or("");
  std::unique_ptr<ConnFunctionsBundle> conn =
      open_route(tls_route(request.uri), StreamOpening{userAgent, read_timeout, std::nullopt, std::move(pace)});
  conn->connPut(request_head_text(request));
  conn->connPut(request.body);
  conn->connFlush();
  ConnResult<HttpResponse> result = read_response(*conn, request);
  conn->connClose();
  return result;
}

}  // namespace lanternhop
