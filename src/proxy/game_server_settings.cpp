// Game-server settings of browser sessions; relies on the environment lookup and
// the game layer's built-in server URL.
#include "proxy/game_server_settings.h"

#include "foundation/browser_launch.h"
#include "foundation/environment.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/program_version.h"
#include "foundation/text_form.h"
#include "game/builtin_server_url.h"

namespace lanternhop {

std::string make_user_agent(const std::optional<std::string>& browserUserAgent) {
  std::string agent = program_version_text() + " (" + platform_name() + ")";
  if (!browserUserAgent) return agent;
  agent += " " + *browserUserAgent;
  // The game's nginx front end mishandles what it takes for Safari; this token
  // makes it see Chrome.
  if (browserUserAgent->find("Safari") != std::string::npos && browserUserAgent->find("Chrome") == std::string::npos)
    agent += " NginxSafariBugWorkaround/1.0 (Faking Chrome/version)";
  return agent;
}

std::string server_base_url() { return lookup_env("LANTERNHOP_SERVER").value_or(builtin_server_base_url()); }

ServerTarget server_connection_target(const std::string& baseUrl) {
  std::optional<Uri> base = parse_absolute_uri(baseUrl);
  // Caught here rather than as a failure of every page fetch of the session.
  if (!base) throw LanternhopException::Internal("Game server base URL is not an absolute URI: " + show_string(baseUrl));
  std::optional<std::string> proxy = lookup_env("LANTERNHOP_USE_PROXY_SERVER");
  return ServerTarget{proxy ? "proxy://" + *proxy + "/" : baseUrl, *base};
}

ServerTarget server_settings() { return server_connection_target(server_base_url()); }

}  // namespace lanternhop
