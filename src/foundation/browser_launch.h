// Opening the player's web browser on the proxy, and the platform's name.
#pragma once

#include <string>

namespace lanternhop {

// The word the User-Agent texts carry for the platform.
inline std::string platform_name() { return "linux"; }

// "http://localhost:" + port + "/".
std::string browser_start_url(int port);

// Starts `xdg-open` with browser_start_url(port) (found on PATH, no shell) and
// returns without waiting for it or looking at what it does. When xdg-open is not
// on PATH, prints an INFO line asking the player to open the URL. Raises
// std::system_error when the process cannot be started.
void launch_browser(int port);

}  // namespace lanternhop
