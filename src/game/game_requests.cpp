// One-shot game requests and the redirect chains they follow.
#include "game/game_requests.h"

#include "foundation/console_log.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/program_version.h"
#include "foundation/secret_mask.h"
#include "foundation/text_form.h"
#include "game/one_shot_request.h"
#include "game/request_building.h"
#include "game/server_url.h"
#include "game/session_cookie.h"

namespace lanternhop {
namespace {

bool is_redirect(int status) { return status >= 300 && status < 400; }

// Names are compared byte for byte, and of several headers with the same name the first wins. The
// pointer leads into `headers`, so it is good only while that list lives unchanged.
const std::string* first_header(const HeaderPairs& headers, const std::string& name) {
  for (const auto& [key, value] : headers)
    if (key == name) return &value;
  return nullptr;
}

Uri resolve_against(const Uri& uri, const Uri& base) { return uri.is_absolute() ? uri : resolve_uri(uri, base); }

// The cookie is judged by the resolved URI: a relative one ends up at the base's host, while an
// absolute one keeps its own host and may lose the cookie. The callers report the URI of the
// returned pair as the page's address.
std::pair<Uri, HttpRequest> build_game_request(const Uri& uri, const std::optional<FormParams>& params,
                                               const GameRequestSettings& settings) {
  Uri resolved = resolve_against(uri, settings.baseUri);
  std::optional<std::string> cookie;
  if (cookie_may_go_to(settings.baseUri, resolved)) cookie = settings.cookie;
  return build_request(true, settings.userAgent, cookie, resolved, params, true);
}

// uri_port is called only for its UriParseError, which becomes false here; a URI without an
// authority passes, as it names no port.
bool port_in_range(const Uri& uri) {
  try {
    if (uri.authority) uri_port(*uri.authority, 80);
    return true;
  } catch (const UriParseError&) {
    return false;
  }
}

FetchedPage page_of(OneShotReply reply, Uri uri) {
  return FetchedPage{std::move(reply.replyBody), std::move(uri), std::move(reply.replyHeaders), reply.replyStatus};
}

std::string shown_cookie(const std::optional<std::string>& cookie) {
  return cookie ? "Just " + show_string(mask_cookie_values(*cookie)) : "Nothing";
}

}  // namespace

FetchedPage internalDorRequest(const Uri& uri, const std::optional<FormParams>& params,
                               const GameRequestSettings& settings, bool noFollow, int redirectsLeft) {
  auto request = build_game_request(uri, params, settings);
  // This refers into `request`, which therefore has to outlive the last use of `resolved` below.
  const Uri& resolved = request.first;
  OneShotReply reply = doHTTPreq(request);
  if (noFollow || !is_redirect(reply.replyStatus))
    return page_of(std::move(reply), resolved);

  log_warning("Redirecting from internalDorRequest");
  const std::string* location = first_header(reply.replyHeaders, "Location");
  if (!location) throw LanternhopException::Internal("Error parsing redirect: No location header");

  // The copy keeps the old cookie when the answer sets none, and keeps the base URI, so later hops
  // are still measured against the game's own domain.
  GameRequestSettings next = settings;
  const std::string* set_cookie = first_header(reply.replyHeaders, "Set-Cookie");
  // A foreign host's cookie is no session cookie of the game.
  if (set_cookie && cookie_may_go_to(settings.baseUri, resolved)) {
    // The new pair replaces the whole cookie text; nothing of the old one is merged in.
    next.cookie = set_cookie_pair(*set_cookie);
    log_debug("set-cookie_single: " + mask_cookie_values(*next.cookie));
  }
  log_debug(mask_secrets("  singlereq gotpage: " + uri_to_string(resolved)));
  log_debug(mask_secrets("    hdrs: " + show_pairs_list(mask_cookie_headers(reply.replyHeaders))));
  log_debug("    constructed cookie: " + shown_cookie(next.cookie));

  // A Location that is no absolute URI gets a second try with parse_server_url; only when both
  // give nothing is it an error.
  std::optional<Uri> target = parse_absolute_uri(*location);
  if (!target) target = parse_server_url(*location);
  if (!target) throw LanternhopException::Network("Error parsing redirect: invalid location " + show_string(*location));
  // Checked before following, so that the failure is a NetworkError naming the Location.
  if (!port_in_range(*target))
    throw LanternhopException::Network("Error parsing redirect: port out of range in location " + show_string(*location));
  // With the default of 20, the first request runs with 20 left and the one for the twentieth
  // redirect with 0; a twenty-first redirect answer ends here.
  if (redirectsLeft <= 0)
    throw LanternhopException::Network("Too many redirects (more than " + std::to_string(kMaxRedirects) +
                                       ") while loading " + resolved.path);

  FetchedPage page = internalDorRequest(*target, std::nullopt, next, false, redirectsLeft - 1);
  // Each level puts its own Set-Cookie headers in front of what the deeper one returned: for a
  // chain from A to B to C the order is A's cookies, B's cookies, then C's headers in full.
  HeaderPairs headers;
  for (const auto& header : reply.replyHeaders)
    if (header.first == "Set-Cookie") headers.push_back(header);
  headers.insert(headers.end(), page.pageHeaders.begin(), page.pageHeaders.end());
  page.pageHeaders = std::move(headers);
  return page;
}

FetchedPage https_game_request(const Uri& uri, const std::optional<FormParams>& params,
                               const GameRequestSettings& settings) {
  auto request = build_game_request(uri, params, settings);
  OneShotReply reply = doHTTPSreq(request);
  return page_of(std::move(reply), request.first);
}

std::string http_get_url(const std::string& url) { return http_get_url_page(url).pageBody; }

FetchedPage http_get_url_page(const std::string& url) {
  Uri uri = parse_uri_ref(url);
  auto request = build_request(true, program_version_text(), std::nullopt, uri, std::nullopt, true);
  return page_of(doHTTPreq(request), request.first);
}

std::string http_post_url(const std::string& url, const FormParams& params) {
  Uri uri = parse_uri_ref(url);
  return doHTTPreq(build_request(true, program_version_text(), std::nullopt, uri, params, true)).replyBody;
}

}  // namespace lanternhop
