// Location values of the game server, repaired where the server sends spaces.
#include "game/server_url.h"

#include <algorithm>

#include "foundation/console_log.h"
#include "foundation/secret_mask.h"
#include "foundation/text_form.h"

namespace lanternhop {
namespace {

// Turns a UriParseError into nullopt, so that a bad Location value reaches the caller as a missing
// URI.
std::optional<Uri> try_parse(const std::string& text) {
  try {
    return parse_uri_ref(text);
  } catch (const UriParseError&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<Uri> parse_server_url(const std::string& text) {
  if (auto uri = try_parse(text)) return uri;
  log_info(mask_secrets("DOR SERVER BUG: parse failure, invalid URL received from server: " + show_string(text)));
  std::string repaired = text;
  // Only spaces change: "/a b?c=d e" becomes "/a+b?c=d+e". A text that failed for another reason
  // fails again and yields nullopt.
  std::replace(repaired.begin(), repaired.end(), ' ', '+');
  log_info(mask_secrets("  using " + show_string(repaired) + " instead"));
  return try_parse(repaired);
}

}  // namespace lanternhop
