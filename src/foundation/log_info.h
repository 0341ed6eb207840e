// Whose log a parsed page-load log is: what the log-parse run records and the log
// upload sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lanternhop {

struct LogInfo {
  std::int64_t playerId = 0;
  std::string characterName;
  std::int64_t ascensionNumber = 0;
  std::string logKey;  // 32 lowercase hexadecimal digits
  bool operator==(const LogInfo&) const = default;
};

// What one log-parse run gives back: the JSON summary (empty when the script
// failed) and the log information when the script recorded it.
struct ParsedLog {
  std::string json;
  std::optional<LogInfo> info;
};

}  // namespace lanternhop
