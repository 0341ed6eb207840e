// Facts and raw pages of the game through a request context: the player's status
// and inventory from the JSON interface, GETs and POSTs that insist the answer
// comes from the path asked for, item descriptions, and player ids by name.
// Every operation runs in the caller's thread and takes the context last.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/fetched_page.h"
#include "foundation/json_value.h"
#include "foundation/request_context.h"
#include "game/api_info.h"

namespace lanternhop {

// Waits for the session's current status object through the context's
// getApiStatus; raises the error of the status load.
JsonValue current_api_json(const RefType& ref);
JsonValue get_api_json(const RefType& ref);  // the same as current_api_json

ApiInfo get_api_info(const RefType& ref);
// The "status" member (any JSON kind); InternalError when missing.
JsonValue api_status_value(const RefType& ref);
// The "inventory" member; InternalError when missing or not an object.
JsonValue api_inventory_value(const RefType& ref);
// (item id, count) of every inventory member, in member order; a name or a count
// that is not an integer raises InternalError.
std::vector<std::pair<std::int64_t, std::int64_t>> api_inventory_counts(const RefType& ref);

// Waits for a raw page's body bytes; raises the fetch's error, NotLoggedInException
// when the answer came from "/login.php" or "/maint.php" instead of the path asked
// for, and UrlMismatchException (after an INFO line) from any other path.
using RawPageWait = std::function<std::string()>;

// Sends a GET of the URL (resolved against the game server) through the context's
// fetchPage at once, without reloading the status, and returns the wait for it.
// UriParseError when the text is no URI reference.
RawPageWait raw_get_page(const std::string& url, const RefType& ref);
// raw_get_page and its wait in one: the body, one character per byte.
std::string raw_get_page_text(const std::string& url, const RefType& ref);
// A POST of the form parameters with the status reloaded behind it; waits and
// checks as raw_get_page.
std::string raw_post_page(const std::string& url, const FormParams& params, const RefType& ref);

// Sends the item request at once; the wait yields the answer read as a JSON object
// or array, or raises ApiPageException with the reader's message.
std::function<JsonValue()> get_api_item_info(std::int64_t itemId, const RefType& ref);

// The player id that the game's "/whois <name>" chat command names; nullopt when
// the answer holds no player link or more than one. Waits for the status (pwd).
std::optional<std::int64_t> whois_player_id(const std::string& name, const RefType& ref);

}  // namespace lanternhop
