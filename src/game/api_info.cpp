// Fields of the status object, read when used.
#include "game/api_info.h"

#include <cstdint>
#include <limits>

#include "foundation/json_member_reading.h"
#include "foundation/lanternhop_exception.h"

namespace lanternhop {
namespace {

// Returns a reference into the caller's object, valid only as long as that object. The kind is
// checked here, before the field helpers look up a member.
const JsonValue& status_member(const JsonValue& statusObject) {
  const JsonValue* status = statusObject.find("status");
  if (!status || !status->is_object())
    throw LanternhopException::Internal("Error parsing API status: \"status\" is not an object");
  return *status;
}

// A missing member and one that yields no text end in the same error, which names the member.
std::string text_field(const JsonValue& statusObject, const std::string& name) {
  std::optional<std::string> text = json_text_member(status_member(statusObject), name);
  if (!text) throw LanternhopException::Internal("Error parsing API text " + name);
  return *text;
}

// A number of any exactness, or a string holding an integer.
std::int64_t number_field(const JsonValue& statusObject, const std::string& name) {
  std::optional<std::int64_t> number = json_integer_member(status_member(statusObject), name);
  if (!number) throw LanternhopException::Internal("Error parsing API number " + name);
  return *number;
}

}  // namespace

// The object is moved into shared, constant storage. Copies of an ApiInfo then cost one pointer,
// and threads can read it without a lock because nothing changes it afterwards.
ApiInfo::ApiInfo(JsonValue statusObject) : statusObject_(std::make_shared<const JsonValue>(std::move(statusObject))) {}

std::string ApiInfo::apiName() const { return text_field(*statusObject_, "name"); }
std::int64_t ApiInfo::apiPlayerId() const { return number_field(*statusObject_, "playerid"); }
std::int64_t ApiInfo::apiTurnsPlayed() const { return number_field(*statusObject_, "turnsplayed"); }
std::int64_t ApiInfo::apiAscension() const {
  std::int64_t completed = number_field(*statusObject_, "ascensions");
  // Adding 1 to the largest 64-bit value would be signed overflow, which is undefined, so that
  // value is refused first. An ordinary value such as 11 gives 12.
  if (completed == std::numeric_limits<std::int64_t>::max()) throw LanternhopException::Internal("Error parsing API number ascensions (out of range)");
  return completed + 1;
}
std::int64_t ApiInfo::apiDaysThisRun() const { return number_field(*statusObject_, "daysthisrun"); }
std::string ApiInfo::apiPwd() const { return text_field(*statusObject_, "pwd"); }

// Copies the object, so the result does not depend on the caller's value staying alive.
ApiInfo parse_api_status(const JsonValue& statusObject) { return ApiInfo(statusObject); }

}  // namespace lanternhop
