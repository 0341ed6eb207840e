// The addressing checks; relies on the reply builders.
#include "proxy/request_addressing.h"

#include <array>
#include <string_view>

#include "foundation/ascii_case.h"
#include "proxy/responses.h"

namespace lanternhop {
namespace {

constexpr std::array<std::string_view, 3> kLoopbackNames = {"localhost", "127.0.0.1", "[::1]"};

bool names_loopback(const std::string& value, int port) {
  const std::string host = ascii_lower(value);
  const std::string withPort = ":" + std::to_string(port);
  for (std::string_view name : kLoopbackNames)
    if (host == name || host == std::string(name) + withPort) return true;
  return false;
}

bool is_own_origin(const std::string& value, int port) {
  constexpr std::string_view kScheme = "http://";
  // "null" (a sandboxed frame, a local file) names no page of this program either.
  return ascii_lower(value.substr(0, kScheme.size())) == kScheme && names_loopback(value.substr(kScheme.size()), port);
}

// A request the browser says another site made for a resource of its own (an image,
// a script, a frame's fetch): it names no Origin, but the browser's Sec-Fetch
// headers tell. A navigation to this program from a link elsewhere is the player's.
std::optional<std::string> other_sites_resource(const HttpRequest& request) {
  const HttpHeader* site = nullptr;
  const HttpHeader* mode = nullptr;
  for (const HttpHeader& header : request.headers) {
    const std::string name = ascii_lower(header.name);
    if (name == "sec-fetch-site" && site == nullptr) site = &header;
    if (name == "sec-fetch-mode" && mode == nullptr) mode = &header;
  }
  if (site == nullptr || mode == nullptr || ascii_lower(site->value) != "cross-site" ||
      ascii_lower(mode->value) == "navigate")
    return std::nullopt;
  return site->name + ": " + site->value + ", " + mode->name + ": " + mode->value;
}

}  // namespace

std::optional<std::string> foreign_address(const HttpRequest& request, int port) {
  for (const HttpHeader& header : request.headers) {
    const std::string name = ascii_lower(header.name);
    if ((name == "host" && !names_loopback(header.value, port)) ||
        (name == "origin" && !is_own_origin(header.value, port)))
      return header.name + ": " + header.value;
  }
  return other_sites_resource(request);
}

HttpResponse refused_reply() {
  return make_response("403", {{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}},
                       "<html><body><p style=\"color: darkorange\">Forbidden: not addressed to lanternhop.</p>"
                       "</body></html>");
}

}  // namespace lanternhop
