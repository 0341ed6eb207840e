// The game's JSON interface and raw pages, read through a request context.
#include "game/api_access.h"

#include "foundation/console_log.h"
#include "foundation/json_member_reading.h"
#include "foundation/json_reader.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/program_version.h"
#include "foundation/regex_groups.h"
#include "foundation/secret_mask.h"
#include "foundation/text_form.h"
#include "foundation/uri.h"
#include "game/request_building.h"

namespace lanternhop {
namespace {

// The body when the page came from the path asked for.
std::string checked_body(const std::string& url, const Uri& requested, FetchedPage page) {
  // Only the path is compared; a differing query or host does not count as a mismatch.
  const std::string& path = page.pageUri.path;
  if (path == requested.path) return std::move(page.pageBody);
  if (path == "/login.php" || path == "/maint.php") throw LanternhopException::NotLoggedIn();
  // The logged addresses can carry the session's pwd in their query, as the one built by
  // whois_player_id does, so the line is masked before it is written.
  log_info(mask_secrets("got uri: " + uri_to_string(page.pageUri) + " when raw-getting " + url));
  throw LanternhopException::UrlMismatch(url, page.pageUri);
}

// The result refers into `object`, so it must be used or copied before that object goes away.
const JsonValue& member_of(const JsonValue& object, const std::string& name) {
  const JsonValue* member = object.find(name);
  if (!member) throw LanternhopException::Internal("Error parsing API: no \"" + name + "\" member");
  return *member;
}

// Accepts the count either as a JSON string or as a JSON number; any other kind raises an error
// that names the item.
std::int64_t inventory_count(const std::string& item, const JsonValue& count) {
  if (count.is_string()) return read_e<std::int64_t>(count.as_string());
  std::optional<std::int64_t> number = json_integer(count);
  if (!number) throw LanternhopException::Internal("Error parsing API inventory count of item " + item);
  return *number;
}

}  // namespace

JsonValue current_api_json(const RefType& ref) { return refApiStatus(ref)(); }

JsonValue get_api_json(const RefType& ref) { return current_api_json(ref); }

ApiInfo get_api_info(const RefType& ref) { return parse_api_status(current_api_json(ref)); }

// The status object is a temporary here. Returning by value copies the member out before the
// temporary is destroyed at the end of the statement.
JsonValue api_status_value(const RefType& ref) { return member_of(current_api_json(ref), "status"); }

JsonValue api_inventory_value(const RefType& ref) {
  JsonValue inventory = member_of(current_api_json(ref), "inventory");
  if (!inventory.is_object()) throw LanternhopException::Internal("Error parsing API: \"inventory\" is not an object");
  return inventory;
}

std::vector<std::pair<std::int64_t, std::int64_t>> api_inventory_counts(const RefType& ref) {
  std::vector<std::pair<std::int64_t, std::int64_t>> counts;
  // A named value keeps the inventory alive while the loop refers to its members. One unreadable
  // name or count raises and discards the whole list.
  JsonValue inventory = api_inventory_value(ref);
  for (const auto& [item, count] : inventory.as_object())
    counts.emplace_back(read_e<std::int64_t>(item), inventory_count(item, count));
  return counts;
}

RawPageWait raw_get_page(const std::string& url, const RefType& ref) {
  Uri requested = parse_uri_ref(url);
  FetchWaiters fetch = refFetchPage(ref)(ref, requested, std::nullopt, false);
  // The request is already on its way at this point, so a caller can start several pages and wait
  // for them afterwards. A malformed URL raises from raw_get_page itself, while fetch and path
  // errors appear when the returned function is called. The captures are copies, so the wait does
  // not depend on the caller's `url`.
  return [url, requested, waitPage = fetch.waitPage] { return checked_body(url, requested, waitPage()); };
}

std::string raw_get_page_text(const std::string& url, const RefType& ref) { return raw_get_page(url, ref)(); }

std::string raw_post_page(const std::string& url, const FormParams& params, const RefType& ref) {
  Uri requested = parse_uri_ref(url);
  FetchWaiters fetch = refFetchPage(ref)(ref, requested, params, true);
  // Unlike raw_get_page, this blocks until the answer is there.
  return checked_body(url, requested, fetch.waitPage());
}

std::function<JsonValue()> get_api_item_info(std::int64_t itemId, const RefType& ref) {
  std::string url = "/api.php?what=item&for=lanternhop+" + program_version() +
                    "+by+Lanternwright&format=json&id=" + std::to_string(itemId);
  RawPageWait wait = raw_get_page(url, ref);
  // Login, path and JSON errors all surface when this function is called, not when the request is
  // sent.
  return [wait] {
    JsonReadResult read = read_json_document(wait());
    if (!read.value) throw LanternhopException::ApiPage(read.error);
    return std::move(*read.value);
  };
}

std::optional<std::int64_t> whois_player_id(const std::string& name, const RefType& ref) {
  // The status has to be there first, because the chat command is sent with its pwd. An error of
  // the status load therefore leaves before any chat request is made.
  ApiInfo info = get_api_info(ref);
  std::string url = "/submitnewchat.php?" + form_encode({{"pwd", info.apiPwd()}, {"graf", "/whois " + name}});
  std::string text = raw_get_page_text(url, ref);
  auto matches = regex_groups("<a target=mainpane href=\"showplayer.php\\?who=([0-9]+)\">", text);
  // Exactly one link is needed to name a player. With none there is no id, and with two or more
  // the answer is ambiguous, so the first is not picked.
  if (matches.size() != 1) return std::nullopt;
  return read_maybe<std::int64_t>(matches[0][0]);
}

}  // namespace lanternhop
