/*
 * Finds the proxy named by the environment and turns a fresh TCP connection to it into a tunnel.
 * open_connect_tunnel connects, sends the CONNECT text, reads the answer head and parses it with
 * parse_response_head, which also serves read_response. The same timeout and deadline go into each
 * of these waits, and the socket is handed over only after a 2xx answer.
 */
#include "game/proxy_tunnel.h"

#include "foundation/environment.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/text_form.h"
#include "foundation/uri.h"
#include "game/response_reader.h"
#include "game/stream_error.h"
#include "game/tcp_connect.h"

namespace lanternhop {
namespace {

// A proxy's answer head is a few lines; anything longer is not a proxy talking.
constexpr std::size_t kMaxAnswerHead = 64 * 1024;

// The answer's head lines, read one byte at a time: a buffered read could swallow
// the first bytes of the TLS session that follows.
std::vector<std::string> read_answer_head(const Socket& socket, std::chrono::milliseconds timeout,
                                          const Deadline& deadline) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t total = 0;
  for (;;) {
    char byte;
    if (receive_some(socket.fd(), &byte, 1, timeout, deadline, "reading the proxy's CONNECT answer") == 0)
      throw StreamError::end_of_stream();
    // Counted over all lines together, so neither one endless line nor endless short ones get past
    // the limit.
    if (++total > kMaxAnswerHead) throw LanternhopException::Network("proxy CONNECT answer too long");
    line.push_back(byte);
    if (byte != '\n') continue;
    lines.push_back(std::move(line));
    line.clear();
    // The closing empty line is returned too, and no byte after it has been taken from the socket.
    if (lines.back() == "\r\n") return lines;
  }
}

}  // namespace

std::optional<TcpTarget> upstream_proxy() {
  std::optional<std::string> value = lookup_env("LANTERNHOP_USE_PROXY_SERVER");
  if (!value) return std::nullopt;
  std::optional<Uri> parsed = parse_absolute_uri("proxy://" + *value + "/");
  if (!parsed || !parsed->authority || parsed->authority->host.empty())
    throw LanternhopException::Internal("unusable proxy server " + show_string(*value));
  return TcpTarget{uri_host(*parsed->authority), uri_port(*parsed->authority, 80)};
}

Socket open_connect_tunnel(const TcpTarget& proxy, const std::string& authority, const std::string& userAgent,
                           std::chrono::milliseconds timeout, const Deadline& deadline) {
  Socket socket = mkconnectsocket();
  std::string where = "proxy " + proxy.host + ":" + std::to_string(proxy.port);
  connect_to_host(socket, proxy.host, proxy.port, wait_within(timeout, deadline, "connect to " + where));
  std::string ask = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!userAgent.empty()) ask += "User-Agent: " + userAgent + "\r\n";
  ask += "\r\n";
  send_all(socket.fd(), ask, timeout, deadline, "asking the proxy for a tunnel");

  ConnResult<HttpResponse> answer = parse_response_head(read_answer_head(socket, timeout, deadline));
  if (const ConnError* error = std::get_if<ConnError>(&answer))
    throw LanternhopException::Network(where + " gave no usable CONNECT answer: " + conn_error_text(*error));
  const HttpResponse& response = std::get<HttpResponse>(answer);
  // Only the first digit counts: 200 passes, while 407 and even an interim 100 end in the error
  // below.
  if (response.code[0] != 2) {
    std::string status = std::to_string(response_status_code(response));
    // parse_response_head puts a space after each reason word, so "Forbidden " becomes "Forbidden"
    // here.
    std::string reason = response.reason;
    while (!reason.empty() && reason.back() == ' ') reason.pop_back();
    throw LanternhopException::Network(where + " refused CONNECT " + authority + ": " + status +
                                       (reason.empty() ? "" : " " + reason));
  }
  return socket;
}

}  // namespace lanternhop
