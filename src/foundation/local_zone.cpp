// Local-zone conversions serialised by one lock of the program's own.
#include "foundation/local_zone.h"

#include <mutex>

namespace lanternhop {
namespace {

// Leaked so that a conversion on a thread still running at exit finds it alive.
std::mutex& local_zone_lock = *new std::mutex;

}  // namespace

std::optional<LocalTime> local_time_at(std::time_t seconds) {
  LocalTime out;
  std::lock_guard lock(local_zone_lock);
  if (localtime_r(&seconds, &out.fields) == nullptr) return std::nullopt;
  if (out.fields.tm_zone != nullptr) out.zone = out.fields.tm_zone;
  out.fields.tm_zone = nullptr;
  return out;
}

std::optional<std::time_t> local_seconds_of(std::tm& wall) {
  std::lock_guard lock(local_zone_lock);
  std::time_t seconds = std::mktime(&wall);
  wall.tm_zone = nullptr;
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return seconds;
}

}  // namespace lanternhop
