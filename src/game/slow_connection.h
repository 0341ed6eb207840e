// The HTTP/1.0 compatibility connection: a session's game-server queue served by one
// worker that opens a new TCP connection for every item, strictly in queue order.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "game/server_request.h"
#include "game/socket_stream.h"

namespace lanternhop {

// Makes an empty queue, starts its worker "HTTPlow:slowconnchan" and returns at
// once. The connection key is not used: every item finds its target anew (its URI,
// or LANTERNHOP_USE_PROXY_SERVER read for each item). Every item's reply slot is
// filled: with the ServerReply; with NetworkError "slowHTTP error: [" + the
// ConnError's text + "]" when the exchange fails (a server silent for
// `read_timeout` included); or with the error raised while reaching the server. The
// worker lives as long as the process.
std::shared_ptr<ServerConnection> make_slow_connection(
    const std::string& connectionKey, std::chrono::milliseconds read_timeout = kGameServerReadTimeout);

}  // namespace lanternhop
