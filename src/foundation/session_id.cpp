// Session ids from the PHPSESSID cookie.
#include "foundation/session_id.h"

#include "foundation/md5_hex.h"
#include "foundation/regex_groups.h"

namespace lanternhop {

std::optional<std::string> session_id_from_cookie(const std::optional<std::string>& cookie) {
  if (!cookie) return std::nullopt;
  auto matches = regex_groups("PHPSESSID=([0-9a-z]+)", *cookie);
  if (matches.size() != 1) return std::nullopt;
  return md5_hex(matches[0][0]);
}

}  // namespace lanternhop
