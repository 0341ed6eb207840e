/*
 * Checks how a logged date and time becomes an instant, held as whole seconds since 1970 in UTC
 * plus nanoseconds, and how far such an instant lies from a start time. The zone at the end of the
 * text decides the reading: a numeric offset or a listed name fixes it, and another name falls
 * back to the local time of the machine. The local-time test therefore installs its own zone rule
 * first. Text in any of the tested wrong forms gives an empty result.
 */
#include "scripting/log_time.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace lanternhop {
namespace {

using testing::ScopedEnv;

// 2013-05-01 12:00:00 UTC.
constexpr std::int64_t kNoon = 1367409600;

TEST(LogTimeTest, ReadsTheLoggersFormat) {
  struct Case {
    const char* why;
    const char* text;
    std::optional<LogInstant> instant;
  };
  // The offset is subtracted to reach UTC: 14:30 at +0230 and 07:00 at -0500 are both 12:00. Extra
  // fraction digits are cut, not rounded, so .1234567899 gives 123456789 nanoseconds. The accepted
  // rows carry an offset or a zone name with a fixed one, so the machine's own zone does not
  // affect them.
  const Case cases[] = {
      {"UTC", "2013-05-01 12:00:00 UTC", LogInstant{kNoon, 0}},
      {"a fraction, kept to the nanosecond", "2013-05-01 12:00:00.25 UT", LogInstant{kNoon, 250000000}},
      {"digits beyond the nanosecond are dropped", "2013-05-01 12:00:00.1234567899 GMT", LogInstant{kNoon, 123456789}},
      {"a numeric offset east", "2013-05-01 14:30:00 +0230", LogInstant{kNoon, 0}},
      {"a numeric offset west", "2013-05-01 07:00:00 -0500", LogInstant{kNoon, 0}},
      {"an hours-only offset, as the logger writes zones without a name", "2013-05-01 16:00:00 +04",
       LogInstant{kNoon, 0}},
      {"a listed zone name", "2013-05-01 05:00:00 PDT", LogInstant{kNoon, 0}},
      {"another listed zone name", "2013-05-01 07:00:00 EST", LogInstant{kNoon, 0}},
      {"a leap day", "2012-02-29 00:00:00 UTC", LogInstant{1330473600, 0}},
      {"the day after the date's month ends", "2013-02-29 00:00:00 UTC", std::nullopt},
      {"hour 24", "2013-05-01 24:00:00 UTC", std::nullopt},
      {"no seconds", "2013-05-01 12:00 UTC", std::nullopt},
      {"a T between date and time", "2013-05-01T12:00:00 UTC", std::nullopt},
      {"no zone", "2013-05-01 12:00:00", std::nullopt},
      {"a point without a fraction", "2013-05-01 12:00:00. UTC", std::nullopt},
      {"an offset of one digit", "2013-05-01 12:00:00 +2", std::nullopt},
      {"an offset beyond a day", "2013-05-01 12:00:00 +2400", std::nullopt},
      {"two blanks before the zone", "2013-05-01 12:00:00  UTC", std::nullopt},
      {"a zone name with a digit", "2013-05-01 12:00:00 UTC1", std::nullopt},
      {"a two-digit year", "13-05-01 12:00:00 UTC", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_log_time(c.text), c.instant) << c.why;
}

// A POSIX zone rule needs no zone database: central European time.
class LocalZone {
 public:
  // The C library keeps its own copy of the zone settings, so a change of TZ is sure to take
  // effect only after tzset.
  explicit LocalZone(const char* rule) : env_(std::in_place, "TZ", rule) { tzset(); }
  ~LocalZone() {
    // The old TZ must be back before tzset reads it. A plain member would be destroyed only after
    // this body, and the test's rule would stay active in later tests.
    env_.reset();
    tzset();
  }

 private:
  std::optional<ScopedEnv> env_;
};

TEST(LogTimeTest, OtherZoneNamesAreTheMachinesLocalTime) {
  // POSIX counts offsets westward, so CET-1 is one hour ahead of UTC. Summer time runs from the
  // last Sunday in March at 02:00 to the last Sunday in October at 03:00.
  LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    const char* why;
    const char* text;
    std::optional<LogInstant> instant;
  };
  // 2013-10-27 00:30 UTC is 02:30 summer time; an hour later the clocks show 02:30 again.
  const std::int64_t repeated = 1382833800;
  // When a local time occurs twice, the zone name picks one: CEST gives 00:30 UTC and CET the
  // instant 3600 seconds later. On 31 March the clocks jump from 02:00 to 03:00, so 02:30 does not
  // exist and is refused.
  const Case cases[] = {
      {"summer time", "2013-07-01 12:00:00 CEST", LogInstant{1372672800, 0}},
      {"the first 02:30 of the night the clocks go back", "2013-10-27 02:30:00.5 CEST",
       LogInstant{repeated, 500000000}},
      {"the second 02:30 of that night", "2013-10-27 02:30:00 CET", LogInstant{repeated + 3600, 0}},
      {"a name the local zone does not give is still read as local time", "2013-07-01 12:00:00 XYZ",
       LogInstant{1372672800, 0}},
      {"a time the clocks skip", "2013-03-31 02:30:00 CET", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_log_time(c.text), c.instant) << c.why;
}

TEST(LogTimeTest, SecondsBetweenKeepsFractions) {
  Time t0 = std::chrono::system_clock::time_point(std::chrono::seconds(kNoon) + std::chrono::milliseconds(250));
  // The nanoseconds count forward even before the start: -3601 seconds plus 0.75, less the start's
  // 0.25, is -3600.5. These fractions are exact in binary, so plain equality is sound.
  EXPECT_EQ(seconds_between(t0, LogInstant{kNoon - 3601, 750000000}), -3600.5);
  EXPECT_EQ(seconds_between(t0, LogInstant{kNoon + 10, 250000000}), 10.0);
}

}  // namespace
}  // namespace lanternhop
