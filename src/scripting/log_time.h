// Reading back the times the page-load logger writes into its `time` column, so
// that a log-parse script can measure them. Relies only on the C library's local
// time conversion for zone names it does not know.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "foundation/request_context.h"

namespace lanternhop {

// An instant in UTC: whole seconds since the epoch and the nanoseconds beyond them.
struct LogInstant {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;  // in [0, 10^9)
  bool operator==(const LogInstant&) const = default;
};

// "YYYY-MM-DD HH:MM:SS[.fraction] ZONE" as one whole text: a real calendar date,
// hours 00-23, minutes and seconds 00-59, a fraction of one or more digits (kept to
// the nanosecond), and the zone as a signed offset "+hhmm" or "+hh", or one of UTC,
// UT, GMT, EST, EDT, CST, CDT, MST, MDT, PST, PDT. Any other zone name made of
// letters (the logger writes the local zone's own abbreviation) is read as this
// machine's local time, in daylight saving time or not as that name says when it
// is one of the local zone's names. nullopt for anything else. Never throws.
std::optional<LogInstant> parse_log_time(std::string_view text);

// `to` minus `from` in seconds, fractions kept.
double seconds_between(Time from, const LogInstant& to);

}  // namespace lanternhop
