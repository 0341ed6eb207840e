// How a URL that the game server sends (a Location value) becomes a URI reference.
#pragma once

#include <optional>
#include <string>

#include "foundation/uri.h"

namespace lanternhop {

// The text as a URI reference. When it does not parse: INFO "DOR SERVER BUG: parse
// failure, invalid URL received from server: " + the quoted text, every space
// replaced by "+", INFO "  using " + the quoted new text + " instead", and the new
// text parsed (nullopt when it still does not). Never raises.
std::optional<Uri> parse_server_url(const std::string& text);

}  // namespace lanternhop
