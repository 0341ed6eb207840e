// The pieces text-log lines are made of: the clock they read, UTC time texts,
// durations in milliseconds and the fixed-width fields that hold them.
#pragma once

#include <string>

#include "foundation/request_context.h"

namespace lanternhop {

// The current time at the log clock's microsecond resolution.
Time read_clock();

// "2013-05-01 12:00:00.123456 UTC": the year with at least four digits, the
// fraction only when the second is not whole, without trailing zeros.
std::string utc_time_text(Time time);

// Appends left_aligned_field(utc_time_text(time), width) to `out`.
void append_utc_time_text(std::string& out, Time time, std::size_t width = 0);

// (end - start) in milliseconds as the double nearest the exact value; negative
// when the end lies before the start.
double elapsed_ms(Time start, Time end);

// The value with one decimal, right-aligned in `width` characters (wider when it
// needs more). The decimal comes from the shortest digits that read back as the
// same double, a lone trailing 5 rounding to even: 12.25 -> "12.2", 12.35 -> "12.4".
std::string fixed_point_field(double value, int width);

// fixed_point_field(elapsed_ms(start, end), width), worked out from the whole
// nanoseconds of the span without a double wherever that gives the same text.
std::string elapsed_ms_field(Time start, Time end, int width);

// The text followed by blanks up to `width` characters; never cut.
std::string left_aligned_field(const std::string& text, std::size_t width);

}  // namespace lanternhop
