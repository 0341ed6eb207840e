/*
 * Chooses between the HTTP/1.0 compatibility connection and the keep-alive one by judging the
 * status line of a single HTTP/1.1 exchange. use_http10 passes the proxy setting from the
 * environment to check_for_http10, which runs the probe only when neither a proxy nor another
 * server is set. An exception from the probe becomes true, so compatibility mode is also the
 * fallback.
 */
#include "game/connection_probe.h"

#include "foundation/console_log.h"
#include "foundation/environment.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/program_version.h"
#include "foundation/uri.h"
#include "game/builtin_server_url.h"
#include "game/response_reader.h"
#include "game/tcp_connect.h"

namespace lanternhop {
namespace {

// One request, the head of the answer, and the verdict; raises on any failure.
bool probe_builtin_server(std::chrono::milliseconds time_limit) {
  std::string base_url = builtin_server_base_url();
  std::optional<Uri> base = parse_absolute_uri(base_url);
  if (!base || !base->authority) throw LanternhopException::Internal("no server in " + base_url);
  std::string host = uri_host(*base->authority);

  // Taken before connecting, so both phases share one limit: if connecting uses 4 of 10 seconds, 6
  // remain for the exchange.
  auto deadline = std::chrono::steady_clock::now() + time_limit;
  std::unique_ptr<SocketStream> stream = openTCPConnection(base_url, time_limit);
  stream->set_deadline(deadline);
  stream->connPut("GET /radio.php HTTP/1.1\r\n");
  stream->connPut("User-Agent: " + program_version_text() + "\r\n");
  stream->connPut("Host: " + host + "\r\n");
  stream->connPut("Accept: */*\r\n");
  stream->connPut("\r\n");
  // connPut may only buffer; without the flush the read below could wait for an answer to a
  // request never sent.
  stream->connFlush();
  std::vector<std::string> head = read_response_head(*stream);
  stream->connClose();

  // The stored line keeps its line end, so the comparison includes it. "HTTP/1.0 200 OK" or a
  // redirect status therefore selects compatibility mode.
  if (!head.empty() && head.front() == "HTTP/1.1 200 OK\r\n") {
    log_info("Detected fast server connection");
    return false;
  }
  log_warning("Detected slow server connection, using compatibility mode");
  return true;
}

}  // namespace

bool check_for_http10(const std::optional<std::string>& proxy_setting) {
  return check_for_http10(proxy_setting, kProbeTimeLimit);
}

bool check_for_http10(const std::optional<std::string>& proxy_setting, std::chrono::milliseconds time_limit) {
  std::optional<std::string> other_server = lookup_env("LANTERNHOP_SERVER");
  if (proxy_setting) return true;
  if (other_server) return true;
  try {
    return probe_builtin_server(time_limit);
  } catch (...) {
    log_debug("check_for_http10 exception: " + error_text(std::current_exception()));
    return true;
  }
}

bool use_http10() { return check_for_http10(lookup_env("LANTERNHOP_USE_PROXY_SERVER")); }

}  // namespace lanternhop
