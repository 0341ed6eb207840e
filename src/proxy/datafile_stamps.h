// The two stamp files of the game-data update (cache/data/last_update and
// cache/data/last_attempt): the stamp text, its strict reading, and stamp ages
// exact to the picosecond.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/request_context.h"

namespace lanternhop {

// A point in UTC or a length of time: whole seconds (rounded down) and the
// picoseconds beyond them, always in [0, 10^12).
struct ExactSeconds {
  std::int64_t whole = 0;
  std::int64_t picoseconds = 0;
  bool operator==(const ExactSeconds&) const = default;
};

struct Stamp {
  std::string versionText;
  ExactSeconds time;  // since the epoch, UTC
};

// ("<version text>",YYYY-MM-DD HH:MM:SS[.fraction] UTC) with the fraction only
// when the second is not whole, without trailing zeros.
std::string stamp_text(const std::string& versionText, Time time);

// The stamp of a whole file text: exactly one stamp text, optionally followed by a
// single line feed, with a fraction of at most twelve digits; nullopt for anything
// else. Never throws.
std::optional<Stamp> parse_stamp(std::string_view text);

// The stamp in the file; nullopt when the file does not exist or does not parse.
// The file is read whole and closed before it is parsed; a read error raises
// std::system_error.
std::optional<Stamp> read_stamp_file(const std::string& path);

// Replaces the file's content by exactly `text` with a plain write. Raises
// std::system_error on failure.
void write_stamp_file(const std::string& path, const std::string& text);

// now minus the stamp's time, exactly; negative for a stamp in the future.
ExactSeconds stamp_age(const Stamp& stamp, Time now);

// True when the age is strictly below the whole number of seconds.
bool age_below(const ExactSeconds& age, std::int64_t seconds);

// The age in seconds with its fraction, trailing zeros (and a bare point) dropped,
// followed by "s": "90061.5s", "86400s", "-2.25s".
std::string age_text(const ExactSeconds& age);

}  // namespace lanternhop
