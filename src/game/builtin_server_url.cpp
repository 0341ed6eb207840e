/*
 * Supplies the game's base URL, letting an environment variable replace the fixed address.
 */
#include "game/builtin_server_url.h"

#include "foundation/environment.h"

namespace lanternhop {

std::string builtin_server_base_url() {
  return lookup_env("LANTERNHOP_BUILTIN_SERVER_URL").value_or("http://www.kingdomofloathing.com/");
}

}  // namespace lanternhop
