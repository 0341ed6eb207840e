// The machine's local time zone: conversions between seconds and local wall time,
// with the zone's name copied out. The C library keeps its zone data behind a lock
// that the thread sanitizer cannot see, and tm_zone points into that data; here
// every conversion runs under one lock of ours and the name is copied inside it.
// Thread-safe.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace lanternhop {

struct LocalTime {
  std::tm fields{};  // tm_zone is cleared: read `zone`
  std::string zone;  // "CEST", or empty when the zone has no name
};

// The local wall time at `seconds`, or nullopt when the C library cannot give it.
std::optional<LocalTime> local_time_at(std::time_t seconds);

// mktime on `wall` (normalised in place as mktime does); nullopt when it fails.
std::optional<std::time_t> local_seconds_of(std::tm& wall);

}  // namespace lanternhop
