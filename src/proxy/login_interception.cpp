// The login interception; relies on the one-shot game requests, loadstate, the
// settings load of the state storage, the log archive and the response builders.
#include "proxy/login_interception.h"

#include <exception>
#include <utility>

#include "foundation/console_log.h"
#include "foundation/labelled_thread.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/secret_mask.h"
#include "foundation/text_form.h"
#include "game/api_access.h"
#include "game/game_requests.h"
#include "game/session_cookie.h"
#include "game/state_storage.h"
#include "proxy/log_archive_compression.h"
#include "proxy/page_processor.h"
#include "proxy/responses.h"

namespace lanternhop {
namespace {

// The game's login page empties the password field once it has put the
// challenge's response in its place; only then may the form go in plain HTTP.
bool posts_challenge_response(const FormParams& formParams) {
  for (const auto& [name, value] : formParams)
    if (name == "password") return value.empty();
  return false;
}

FetchedPage send_login(const Uri& uri, const FormParams& formParams, const RefType& loaded) {
  const ConnectionType& connection = refConnection(loaded);
  // The browser's old cookie must not ride along with a new login.
  GameRequestSettings settings{std::nullopt, connection.userAgent, connection.serverBaseUri};
  if (posts_challenge_response(formParams)) {
    log_info("Logging in...");
    return internalDorRequest(uri, formParams, settings, true);
  }
  log_info("Logging in over https...");
  return https_game_request(uri, formParams, settings);
}

// What the browser must see of the game's reply to keep the session and follow it.
HttpHeaders kept_headers(const HeaderPairs& headers) {
  HttpHeaders kept;
  for (const auto& [name, value] : headers)
    if (name == "Set-Cookie" || name == "Location") kept.push_back({name, value});
  return kept;
}

HeaderPairs as_pairs(const HttpHeaders& headers) {
  HeaderPairs pairs;
  for (const HttpHeader& header : headers) pairs.emplace_back(header.name, header.value);
  return pairs;
}

HeaderPairs without_set_cookie_values(HeaderPairs headers) {
  for (auto& [name, value] : headers)
    if (name == "Set-Cookie") value.clear();
  return headers;
}

const char* presence(const std::optional<std::string>& cookie) { return cookie ? "Just" : "Nothing"; }

void debug_login(const Uri& uri, const FetchedPage& reply, const RefType& loaded,
                 const std::optional<std::string>& newCookie) {
  log_debug(mask_secrets("Login requested " + show_string(uri.path) + ", got " + show_string(reply.pageUri.path)));
  log_debug(mask_secrets("  HTTP headers: " + show_pairs_list(without_set_cookie_values(reply.pageHeaders))));
  log_debug(std::string("  old cookie: ") + presence(refConnection(loaded).cookie));
  log_debug(std::string("  new cookie: ") + presence(newCookie));
}

void forget_api_status(const SessionDataType& session) {
  session.apiStatusSlot.set(OneShot<JsonValue>());
  session.lastApiStatusResult.set(std::nullopt);
  session.lastApiStatus.set(std::nullopt);
}

// The new session made ready; every error is the caller's to answer.
HttpResponse take_up_login(const FetchedPage& reply, const HttpHeaders& kept, const std::string& newCookie,
                           const RefType& incoming, const RefType& loaded, const CompressLogsFn& compressLogs) {
  forget_api_status(refSessionData(loaded));
  RefType withNewCookie = incoming;
  withNewCookie.otherRefs.connection.cookie = newCookie;
  RefType loggedIn = loadstate(withNewCookie);
  log_info("login.php -> getting server state");
  ApiInfo info = get_api_info(loggedIn);
  std::string character = info.apiName();
  std::int64_t ascension = info.apiAscension();
  log_info("Logging in as " + character + " (ascension " + std::to_string(ascension) + ")");
  load_settings_from_server(loggedIn);
  // The program's stop waits for the compression, which ends early for it.
  fork_labelled("proxy:compresslogs",
                [compressLogs, loggedIn, character, ascension, archiving = loggedIn.globalRefs.archiving.hold()] {
                  compressLogs(loggedIn, character, ascension);
                });
  return redirect_response(reply.pageBody, kept);
}

bool is_redirect(int status) { return status >= 300 && status < 400; }

}  // namespace

void compress_logs_after_login(const RefType& ref, const std::string& character, std::int64_t currentAscension) {
  CompressionSupport support;
  support.hold = ref.globalRefs.holdPageLoadDatabase;
  support.pause = pause_until_stopped(ref.globalRefs.stopping);
  try {
    compress_old_ascension_logs(character, currentAscension, support);
  } catch (const StopRequested&) {
    log_info("Compressing old page-load logs stopped for the program's stop; the next login goes on with it.");
  }
}

HttpResponse intercept_login(const Uri& uri, const FormParams& formParams, const RefType& incoming,
                             const RefType& loaded, const CompressLogsFn& compressLogs) {
  FetchedPage reply = send_login(uri, formParams, loaded);
  HttpHeaders kept = kept_headers(reply.pageHeaders);
  std::optional<std::string> newCookie = cookie_from_set_cookies(as_pairs(kept));
  debug_login(uri, reply, loaded, newCookie);

  if (!newCookie) {
    log_error("No cookie from logging in!");
    log_error(mask_secrets("  headers: " + show_pairs_list(as_pairs(kept))));
    log_error(mask_secrets("  url: " + uri_to_string(reply.pageUri)));
    return html_response_with_help(reply.pageBody, kept);
  }
  try {
    return take_up_login(reply, kept, *newCookie, incoming, loaded, compressLogs);
  } catch (const std::exception& error) {
    log_error(mask_secrets("Failed to log in. Exception: " + error_text(error)));
    return is_redirect(reply.pageStatus) ? redirect_response(reply.pageBody, kept)
                                         : html_response(reply.pageBody, kept);
  }
}

}  // namespace lanternhop
