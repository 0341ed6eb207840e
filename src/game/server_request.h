// The item queued on a session's game-server connection, its reply, and the queue
// itself. Both connection kinds (keep-alive and HTTP/1.0) serve the same items.
#pragma once

#include <exception>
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
  // Status, reason and headers; its body is empty, since replyBody holds it.
  HttpResponse replyResponse;
};

// Whether an item goes out to the server: decided once, either by the connection
// just before it writes the item or by the requester when it stops waiting.
enum class ItemFate { Written, Withdrawn };

struct ServerRequest {
  Uri requestUri;
  HttpRequest request;
  OneShot<ServerReply> replySlot;  // filled exactly once, with the reply or an error
  RefType requestContext;
  OneShot<ItemFate> fate{};
};

// What ConnectionType::serverConnection holds: a queue written by any number of
// requesters and read by the connection's worker. Writing never blocks.
struct ServerConnection {
  BlockingQueue<ServerRequest> requests;
};

// For the connection, right before it writes the item: true when it may write it,
// false when the requester has withdrawn it (whose slot then holds the requester's
// error; the connection fills nothing).
bool claim_for_writing(const ServerRequest& item);

// True once the requester has withdrawn the item.
bool is_withdrawn(const ServerRequest& item);

// For a requester that stops waiting: true when the item will never be written, and
// its reply slot then fails with `error`; false when the connection has already
// begun writing it, which then runs its course.
bool withdraw(const OneShot<ItemFate>& fate, const OneShot<ServerReply>& replySlot, std::exception_ptr error);

}  // namespace lanternhop
