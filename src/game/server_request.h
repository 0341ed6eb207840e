// The item queued on a session's game-server connection, its reply, and the queue
// itself. Both connection kinds (keep-alive and HTTP/1.0) serve the same items.
#pragma once

#include <string>
#include <variant>

#include "foundation/blocking_queue.h"
#include "foundation/one_shot.h"
#include "foundation/request_context.h"
#include "foundation/uri.h"
#include "game/http_message.h"

namespace lanternhop {

struct ServerReply {
  Uri replyUri;
  std::string replyBody;
  HeaderPairs replyHeaders;
  int replyStatus = 0;
  HttpResponse replyResponse;
};

struct ServerRequest {
  Uri requestUri;
  HttpRequest request;
  OneShot<ServerReply> replySlot;  // filled exactly once, with the reply or an error
  RefType requestContext;
};

// What ConnectionType::serverConnection holds: a queue written by any number of
// requesters and read by the connection's worker. Writing never blocks.
struct ServerConnection {
  BlockingQueue<ServerRequest> requests;
};

}  // namespace lanternhop
