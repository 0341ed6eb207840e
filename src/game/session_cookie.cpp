// Scope, assembly and masking of the game's session cookie.
#include "game/session_cookie.h"

#include <algorithm>
#include <cctype>

#include "foundation/ascii_case.h"
#include "foundation/secret_mask.h"

namespace lanternhop {
namespace {

std::string host_of(const Uri& uri) {
  if (!uri.authority) return "";
  std::string host = ascii_lower(uri_host(*uri.authority));
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

// IPv4 dotted digits, or an IPv6 literal (it holds a colon once unbracketed).
bool is_ip_address(const std::string& host) {
  if (host.find(':') != std::string::npos) return true;
  return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isdigit(c) || c == '.';
  });
}

std::string game_domain(const std::string& host) {
  if (std::count(host.begin(), host.end(), '.') < 2) return host;
  return host.substr(host.find('.') + 1);
}

bool ends_with(const std::string& text, const std::string& tail) {
  // The size test must come first, as the unsigned subtraction would wrap for a text shorter than
  // the tail.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The pair with its value masked: "name=********".
std::string mask_pair(const std::string& pair) {
  std::size_t equals = pair.find('=');
  if (equals == std::string::npos || equals + 1 == pair.size()) return pair;
  std::size_t value_start = equals + 1;
  std::size_t value_end = pair.find_last_not_of(' ') + 1;
  // A value of spaces alone stays as it is: for "id=  " both positions are 3. Otherwise trailing
  // spaces are kept behind the mask.
  if (value_end <= value_start) return pair;
  return pair.substr(0, value_start) + kSecretMask + pair.substr(value_end);
}

}  // namespace

bool cookie_may_go_to(const Uri& gameBase, const Uri& target) {
  std::string game = host_of(gameBase);
  std::string host = host_of(target);
  if (game.empty() || host.empty()) return false;
  if (host == game) return true;
  if (is_ip_address(game) || is_ip_address(host)) return false;
  std::string domain = game_domain(game);
  // The added dot keeps the match on a label boundary, so "badexample.com" does not pass for
  // "example.com".
  return host == domain || ends_with(host, "." + domain);
}

std::string set_cookie_pair(const std::string& value) { return value.substr(0, value.find(';')); }

std::optional<std::string> cookie_from_set_cookies(const HeaderPairs& headers) {
  std::optional<std::string> cookie;
  for (const auto& [name, value] : headers) {
    if (name != "Set-Cookie") continue;
    // "a=1; Path=/" followed by "b=2" gives "a=1; b=2". Repeated names are not merged.
    cookie = cookie ? *cookie + "; " + set_cookie_pair(value) : set_cookie_pair(value);
  }
  return cookie;
}

std::string mask_cookie_values(const std::string& cookie) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = cookie.find(';', start);
    // The space after a semicolon stays at the front of the next piece, as in " b=2", so the
    // separators survive. A closing semicolon leaves an empty last piece, which passes unchanged.
    out += mask_pair(cookie.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    out += ';';
    start = end + 1;
  }
}

std::string mask_set_cookie_value(const std::string& value) {
  std::size_t end = value.find(';');
  if (end == std::string::npos) return mask_pair(value);
  return mask_pair(value.substr(0, end)) + value.substr(end);
}

HeaderPairs mask_cookie_headers(HeaderPairs headers) {
  for (auto& [name, value] : headers) {
    // The match is exact, so names must already be in canonical form, as header_pairs gives them.
    if (name == "Set-Cookie") value = mask_set_cookie_value(value);
    if (name == "Cookie") value = mask_cookie_values(value);
  }
  return headers;
}

}  // namespace lanternhop
