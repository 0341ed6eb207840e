/*
 * Builds the network error for an exchange that ran out of time, naming the request's method, its
 * path and the limit.
 */
#include "game/exchange_limits.h"

#include "game/stream_error.h"

namespace lanternhop {

LanternhopException exchange_deadline_error(const ServerRequest& item, std::chrono::milliseconds limit) {
  return LanternhopException::Network("no complete answer from the game server to " + item.request.method + " " +
                                      item.requestUri.path + " within " + duration_text(limit));
}

}  // namespace lanternhop
