// Challenge-response login to the game.
#include "game/challenge_login.h"

#include "foundation/lanternhop_exception.h"
#include "foundation/md5_hex.h"
#include "foundation/regex_groups.h"
#include "game/game_requests.h"
#include "game/session_cookie.h"

namespace lanternhop {

std::optional<std::string> login_to_game(const std::string& userAgent, const Uri& baseUri,
                                         const std::string& loginName, const std::string& passwordHash) {
  GameRequestSettings settings{std::nullopt, userAgent, baseUri};
  FetchedPage front = internalDorRequest(parse_uri_ref("/"), std::nullopt, settings, false);

  // Demands one match with one captured group, which also makes the indexing below valid. The
  // group accepts lowercase hex digits only, so a challenge written with capitals counts as
  // missing.
  auto matches = regex_groups("<input type=hidden name=challenge value=\"([0-9a-f]*)\">", front.pageBody);
  if (matches.size() != 1 || matches[0].size() != 1)
    throw LanternhopException::Network("No challenge found on login page. Down for maintenance?");
  const std::string& challenge = matches[0][0];

  FormParams form = {
      {"loginname", loginName},
      {"challenge", challenge},
      {"response", md5_hex(passwordHash + ":" + challenge)},
      {"secure", "1"},
      {"loggingin", "Yup."},
  };
  // The last argument is true here, unlike for the front page, so a redirect is not followed: the
  // cookies are read from the headers of this direct answer, not from those of a later page.
  FetchedPage answer = internalDorRequest(parse_uri_ref("/login.php"), form, settings, true);
  return cookie_from_set_cookies(answer.pageHeaders);
}

}  // namespace lanternhop
