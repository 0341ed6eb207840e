// Routing of a browser request that the server does not answer itself: its session,
// its request context, and its place on the page queue or the chat queue.
#pragma once

#include <optional>
#include <string>

#include "foundation/blocking_queue.h"
#include "foundation/fetched_page.h"
#include "foundation/request_context.h"
#include "game/http_message.h"
#include "proxy/page_queue.h"
#include "proxy/responses.h"
#include "proxy/session_table.h"

namespace lanternhop {

using RequestQueue = BlockingQueue<QueuedRequest>;

// The queues routing writes to and the log queues its contexts carry.
struct ServerQueues {
  PageQueue pageQueue;
  RequestQueue chatQueue;
  LogQueue logQueue;
  LogQueue discardQueue;
};

// The most parameters, query and form together, that a browser request may carry:
// a game form has a few dozen, and each one costs memory and log text later on.
inline constexpr std::size_t kMaxRequestParameters = 10000;

// How many parameters the query and the form body hold, counted without decoding
// them: the pieces between "&" of each non-empty part (a bare "?" holds none).
std::size_t request_parameter_count(const Uri& uri, const std::string& body);

// True for the paths that take the chat road: exactly "/favicon.ico",
// "/newchatmessages.php" or "/submitnewchat.php".
bool is_chat_path(const std::string& path);

// Finds or makes the request's session (held by the queued request until it is done
// with), builds its context and puts the request on the chat queue (chat path: tag "c", the chat connection, request log lines
// dropped) or the page queue (tag "s", the page connection, the log queue; a page
// that finds the page worker idle is served before this returns). A run
// of leading slashes in the target becomes one. A request with more than
// kMaxRequestParameters parameters is answered 413 with a plain-text reason and a
// WARNING line, before any session, decoding or queueing. Raises, queueing
// nothing, when the session cannot be had or the collapsed target is not a URI
// reference. `browserLeft` (may be empty) tells whether the browser has left;
// a GET or HEAD carries it as its `abandoned` test, every other request is an
// action of the player's that is served whatever the browser does. The request is
// taken whole so that its body, once decoded, is let go before it is served.
void route_browser_request(const SessionRegistry& registry, const ServerQueues& queues, const GlobalRefStuff& global,
                           HttpRequest request, Responder responder, std::function<bool()> browserLeft = {});

}  // namespace lanternhop
