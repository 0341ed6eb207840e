// Request routing; relies on the session table and the game layer's header lookup.
#include "proxy/request_routing.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "foundation/console_log.h"
#include "foundation/log_value_cut.h"
#include "foundation/uri_query.h"
#include "game/http_headers.h"
#include "proxy/game_server_settings.h"

namespace lanternhop {
namespace {

// The site icon goes with chat: it is passed through on the chat connection.
constexpr std::array<std::string_view, 3> kChatPaths = {"/favicon.ico", "/newchatmessages.php", "/submitnewchat.php"};

// Browsers sometimes ask for "//main.php"; read as written that names a host.
// Only a target without a scheme can begin with "//", and a parsed reference
// reads back unchanged, so every other target stands as it is.
Uri collapse_leading_slashes(const Uri& target) {
  if (!target.scheme.empty() || (!target.authority && target.path.compare(0, 2, "//") != 0)) return target;
  std::string text = uri_to_string(target);
  std::size_t extra = 0;
  while (text.compare(extra, 2, "//") == 0) ++extra;
  return parse_uri_ref(text.substr(extra));
}

std::size_t pieces_between_ampersands(std::string_view text) {
  return text.empty() ? 0 : static_cast<std::size_t>(std::count(text.begin(), text.end(), '&')) + 1;
}

void refuse_too_many_parameters(const HttpRequest& request, std::size_t count, const Responder& responder) {
  std::string text = "Too many parameters in the request: " + std::to_string(count) + " (at most " +
                     std::to_string(kMaxRequestParameters) + ")";
  // The path only: a query may carry the session's pwd.
  log_warning("Refused the browser request for " + cut_log_value(request.uri.path) + ": " + text);
  responder(make_response("413", {{"Content-Type", "text/plain; charset=UTF-8"}}, text));
}

}  // namespace

std::size_t request_parameter_count(const Uri& uri, const std::string& body) {
  std::string_view query = uri.query;
  if (!query.empty()) query.remove_prefix(1);
  return pieces_between_ampersands(query) + pieces_between_ampersands(body);
}

bool is_chat_path(const std::string& path) {
  return std::find(kChatPaths.begin(), kChatPaths.end(), path) != kChatPaths.end();
}

void route_browser_request(const SessionRegistry& registry, const ServerQueues& queues, const GlobalRefStuff& global,
                           HttpRequest request, Responder responder, std::function<bool()> browserLeft) {
  if (std::size_t count = request_parameter_count(request.uri, request.body); count > kMaxRequestParameters) {
    refuse_too_many_parameters(request, count, responder);
    return;
  }
  std::optional<std::string> cookie = find_header(request.headers, "Cookie");
  FoundSession found = find_session(registry, global, cookie);
  Uri uri = collapse_leading_slashes(request.uri);
  std::optional<FormParams> formParams;
  if (!request.body.empty()) formParams = form_decode_pairs(request.body);
  std::string().swap(request.body);
  bool chat = is_chat_path(uri.path);

  const ServerSessionType& session = found.session;
  ConnectionType connection{
      cookie,
      make_user_agent(find_header(request.headers, "User-Agent")),
      found.baseUri,
      chat ? session.chatLastRequestTime : session.pageLastRequestTime,
      chat ? "c" : "s",
      chat ? session.chatConnection : session.pageConnection,
  };
  RefType context;
  context.logRefs = LogRefStuff{chat ? queues.discardQueue : queues.logQueue, queues.logQueue};
  context.otherRefs = OtherRefStuff{std::move(connection), session.sessionData};
  context.canReadState = false;
  context.globalRefs = global;

  QueuedRequest item{std::move(uri), std::move(formParams), std::move(context), std::move(responder),
                     std::move(found.work), {}};
  if (request.method == "GET" || request.method == "HEAD") item.abandoned = std::move(browserLeft);
  if (chat)
    queues.chatQueue.push(std::move(item));
  else
    queues.pageQueue.push(std::move(item));
}

}  // namespace lanternhop
