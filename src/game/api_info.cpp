// Fields of the status object, read when used.
#include "game/api_info.h"

#include <cstdint>
#include <limits>

#include "foundation/json_number.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/text_form.h"

namespace lanternhop {
namespace {

const JsonValue& status_member(const JsonValue& statusObject) {
  const JsonValue* status = statusObject.find("status");
  if (!status || !status->is_object())
    throw LanternhopException::Internal("Error parsing API status: \"status\" is not an object");
  return *status;
}

std::string text_field(const JsonValue& statusObject, const std::string& name) {
  const JsonValue* member = status_member(statusObject).find(name);
  if (!member || !member->is_string()) throw LanternhopException::Internal("Error parsing API text " + name);
  return member->as_string();
}

std::int64_t number_field(const JsonValue& statusObject, const std::string& name) {
  const JsonValue* member = status_member(statusObject).find(name);
  if (member && member->is_number()) {
    if (auto value = json_number_round_half_even(member->as_number())) return *value;
    throw LanternhopException::Internal("Error parsing API number " + name + " (out of range)");
  }
  if (member && member->is_string()) {
    if (auto value = read_maybe<std::int64_t>(member->as_string())) return *value;
    throw LanternhopException::Internal("Error parsing API number " + name + " (not an integer: " +
                                        show_string(member->as_string()) + ")");
  }
  throw LanternhopException::Internal("Error parsing API number " + name);
}

}  // namespace

ApiInfo::ApiInfo(JsonValue statusObject) : statusObject_(std::make_shared<const JsonValue>(std::move(statusObject))) {}

std::string ApiInfo::apiName() const { return text_field(*statusObject_, "name"); }
std::int64_t ApiInfo::apiPlayerId() const { return number_field(*statusObject_, "playerid"); }
std::int64_t ApiInfo::apiTurnsPlayed() const { return number_field(*statusObject_, "turnsplayed"); }
std::int64_t ApiInfo::apiAscension() const {
  std::int64_t completed = number_field(*statusObject_, "ascensions");
  if (completed == std::numeric_limits<std::int64_t>::max()) throw LanternhopException::Internal("Error parsing API number ascensions (out of range)");
  return completed + 1;
}
std::int64_t ApiInfo::apiDaysThisRun() const { return number_field(*statusObject_, "daysthisrun"); }
std::string ApiInfo::apiPwd() const { return text_field(*statusObject_, "pwd"); }

ApiInfo parse_api_status(const JsonValue& statusObject) { return ApiInfo(statusObject); }

}  // namespace lanternhop
