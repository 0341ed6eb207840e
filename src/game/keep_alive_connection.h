// The default game-server connection: requests written pipelined as HTTP/1.1 on one
// persistent TCP connection at a time, answered in order by that connection's reader.
// The TCP connection is replaced after 80 requests, after more than 60 s without a
// reply, after a failed write or read, and on a reply with "Connection: close".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "foundation/request_context.h"
#include "game/conn_functions_bundle.h"
#include "game/server_request.h"

namespace lanternhop {

inline constexpr int kRequestsPerTcpConnection = 80;
inline constexpr std::chrono::seconds kMaxReplySilence{60};
inline constexpr std::chrono::microseconds kConnectRetryDelay{500000};

// The time source of a keep-alive connection, so tests can drive the 60 s rule and the
// connect retries without waiting. Both functions must be thread-safe.
struct KeepAliveClock {
  std::function<Time()> now;
  std::function<void(std::chrono::microseconds)> sleep;
};

// The wall clock and a real sleep.
KeepAliveClock system_keep_alive_clock();

struct KeepAliveOptions {
  KeepAliveClock clock = system_keep_alive_clock();
  // Opens the stream of a new TCP connection to the connection key URL; raises when it
  // cannot. Empty means openTCPConnection.
  std::function<std::unique_ptr<ConnFunctionsBundle>(const std::string& url)> open_stream;
};

// Starts the queue worker "HTTPlow:connchan" and returns the queue at once; the first
// TCP connection is opened when the first item arrives. Every queued item's reply slot
// is filled exactly once: with its reply, or with an error. A request already written
// whose answer was lost is written again only when it is a GET or HEAD. The worker
// lives as long as the process.
std::shared_ptr<ServerConnection> make_fast_connection(const std::string& connection_key);
std::shared_ptr<ServerConnection> make_fast_connection(const std::string& connection_key,
                                                       KeepAliveOptions options);

}  // namespace lanternhop
