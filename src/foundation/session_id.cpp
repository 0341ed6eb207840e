// Session ids from the PHPSESSID cookie. Every browser request and every page-load
// row asks for the id of the same few cookies, so each thread keeps the last one it
// worked out.
#include "foundation/session_id.h"

#include <string_view>

#include "foundation/md5_hex.h"

namespace lanternhop {
namespace {

bool is_session_id_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

// The value of the one "PHPSESSID=" followed by a digit or lower-case letter, or
// nullopt with none or several. No value holds the name ('=' and capitals are no
// value characters), so the occurrences are found one after another.
std::optional<std::string_view> session_cookie_value(std::string_view cookie) {
  constexpr std::string_view kName = "PHPSESSID=";
  std::optional<std::string_view> found;
  for (std::size_t at = cookie.find(kName); at != std::string_view::npos; at = cookie.find(kName, at + 1)) {
    std::size_t start = at + kName.size();
    std::size_t end = start;
    while (end < cookie.size() && is_session_id_char(cookie[end])) ++end;
    if (end == start) continue;
    if (found) return std::nullopt;
    found = cookie.substr(start, end - start);
  }
  return found;
}

}  // namespace

std::optional<std::string> session_id_from_cookie(const std::optional<std::string>& cookie) {
  if (!cookie) return std::nullopt;
  struct LastId {
    std::string cookie;
    std::optional<std::string> id;
    bool known = false;
  };
  thread_local LastId last;
  if (last.known && last.cookie == *cookie) return last.id;
  std::optional<std::string_view> value = session_cookie_value(*cookie);
  std::optional<std::string> id;
  if (value) id = md5_hex(std::string(*value));
  last = LastId{*cookie, id, true};
  return id;
}

}  // namespace lanternhop
