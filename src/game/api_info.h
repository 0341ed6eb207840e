// The character facts of one status object of the game's JSON interface. Each
// field is read from the object when it is used, so a missing or malformed member
// fails only the reads of its own field.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/json_value.h"

namespace lanternhop {

// A read-only view of a status object; copies share it. Thread-safe. Every
// accessor raises InternalError when "status" is not an object; text fields
// "Error parsing API text <member>" and number fields "Error parsing API number
// <member>" when their member is missing or of the wrong kind. A number member may
// be a JSON number (rounded to the nearest integer, a tie to the even one) or a
// string holding an integer.
class ApiInfo {
 public:
  explicit ApiInfo(JsonValue statusObject);

  std::string apiName() const;            // "name"
  std::int64_t apiPlayerId() const;       // "playerid"
  std::int64_t apiTurnsPlayed() const;    // "turnsplayed"
  std::int64_t apiAscension() const;      // "ascensions" + 1: the current ascension
  std::int64_t apiDaysThisRun() const;    // "daysthisrun"
  std::string apiPwd() const;             // "pwd"

 private:
  std::shared_ptr<const JsonValue> statusObject_;
};

// Never raises: the checks wait until a field is read.
ApiInfo parse_api_status(const JsonValue& statusObject);

}  // namespace lanternhop
