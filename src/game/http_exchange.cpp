/*
 * Carries one HTTP exchange over a newly opened connection. http_request works out the target,
 * opens the route and normalises the request, then hands both to exchange_once, which writes,
 * reads and closes. Only that second half turns a StreamError into a ConnError value; errors from
 * choosing the target or opening the route pass to the caller.
 */
#include "game/http_exchange.h"

#include "foundation/environment.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/text_form.h"
#include "game/request_building.h"
#include "game/response_reader.h"
#include "game/server_route.h"
#include "game/stream_error.h"

namespace lanternhop {

TcpTarget request_target(const Uri& uri) {
  std::optional<UriAuthority> authority = uri.authority;
  // The proxy takes the place of the URI's own authority, so with the variable set even a URI
  // without one gets a target.
  if (std::optional<std::string> proxy = lookup_env("LANTERNHOP_USE_PROXY_SERVER")) {
    std::string proxy_url = "proxy://" + *proxy + "/";
    std::optional<Uri> parsed = parse_absolute_uri(proxy_url);
    if (!parsed) throw LanternhopException::Internal("unusable proxy server " + show_string(*proxy));
    authority = parsed->authority;
  }
  if (!authority) throw LanternhopException::Internal("no server to connect to for " + uri_to_string(uri));
  return {uri_host(*authority), uri_port(*authority, 80)};
}

namespace {

ConnError conn_error_of(const StreamError& error) {
  switch (error.kind()) {
    case StreamError::Kind::EndOfStream:
    case StreamError::Kind::Closed:
      return {ConnError::Kind::ErrorClosed, ""};
    case StreamError::Kind::Reset:
      return {ConnError::Kind::ErrorReset, ""};
    // Kinds without a case of their own, such as a timeout, keep their text, since the kind alone
    // would not tell them apart.
    default:
      return {ConnError::Kind::ErrorMisc, error.what()};
  }
}

}  // namespace

ConnResult<HttpResponse> exchange_once(ConnFunctionsBundle& stream, const HttpRequest& request) {
  ConnResult<HttpResponse> result = ConnError{};
  try {
    stream.connPut(request_head_text(request));
    stream.connPut(request.body);
    stream.connFlush();
    result = read_response(stream, request, ResponseReading{.warnWithoutLength = false});
  } catch (const StreamError& error) {
    result = conn_error_of(error);
  }
  // A StreamError has become a value by now, so the stream is closed after such a failure as well
  // as after a good answer.
  stream.connClose();
  return result;
}

ConnResult<HttpResponse> http_request(const HttpRequest& request, std::chrono::milliseconds read_timeout,
                                      std::shared_ptr<PacedDeadline> pace) {
  ServerRoute route{request_target(request.uri), "", std::nullopt};
  std::unique_ptr<ConnFunctionsBundle> stream =
      open_route(route, StreamOpening{"", read_timeout, std::nullopt, std::move(pace)});
  return exchange_once(*stream, normalize_request(request, true, true));
}

}  // namespace lanternhop
