/*
 * Pins down the text form of a stamp, a quoted version and a UTC time in parentheses, by writing
 * it, reading it back and measuring its age. Expected times are built from calendar parts and
 * compared with literal texts, so a change of the format shows up here first. The tables carry a
 * reason with each case, which is printed when that case fails.
 */
#include "proxy/datafile_stamps.h"

#include <gtest/gtest.h>

#include <chrono>

namespace lanternhop {
namespace {

using namespace std::chrono;

// The date becomes whole days since the epoch and the clock parts are added as durations, so the
// machine's time zone never enters.
Time utc(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds fraction = nanoseconds(0)) {
  return Time(sys_days(year{y} / month{mo} / day{d}).time_since_epoch() + hours(h) + minutes(mi) + seconds(s) +
              fraction);
}

TEST(DatafileStampsTest, StampTextHasTheVersionAndTheUtcTimeWithItsFractionTrimmed) {
  EXPECT_EQ(stamp_text("lanternhop/3.49-dev", utc(2013, 5, 1, 12, 0, 5, milliseconds(250))),
            "(\"lanternhop/3.49-dev\",2013-05-01 12:00:05.25 UTC)");
  EXPECT_EQ(stamp_text("lanternhop/3.49-dev", utc(2013, 5, 1, 12, 0, 0)),
            "(\"lanternhop/3.49-dev\",2013-05-01 12:00:00 UTC)");
}

TEST(DatafileStampsTest, AWrittenStampReadsBackToTheSameTime) {
  // A leap day, the last second before midnight and nine fraction digits: a digit lost in writing
  // or reading would leave an age other than zero.
  Time time = utc(2024, 2, 29, 23, 59, 59, nanoseconds(123456789));
  std::optional<Stamp> stamp = parse_stamp(stamp_text("v", time));
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->versionText, "v");
  EXPECT_EQ(stamp_age(*stamp, time), (ExactSeconds{0, 0}));
}

TEST(DatafileStampsTest, OnlyExactlyOneStampWithAtMostOneLineFeedIsReadable) {
  // The half-written case keeps 30 characters of this text, which ends inside the date, right
  // after "2013-05".
  const std::string good = "(\"lanternhop/3.49-dev\",2013-05-01 12:00:05.25 UTC)";
  struct Case {
    std::string text;
    bool readable;
    const char* why;
  } cases[] = {
      {good, true, "the written form"},
      {good + "\n", true, "one trailing line feed is allowed"},
      {good + "\n\n", false, "a second line feed is other text"},
      {good + " ", false, "a trailing blank is other text"},
      {good + good, false, "two stamps"},
      {good.substr(0, 30), false, "half-written"},
      {"failed", false, "the failure marker"},
      {"", false, "an empty file"},
      {"(\"v\",2013-05-01 12:00:05.123456789012 UTC)", true, "twelve fraction digits"},
      {"(\"v\",2013-05-01 12:00:05.1234567890123 UTC)", false, "thirteen fraction digits"},
      {"(\"v\",2013-02-30 12:00:05 UTC)", false, "no such day"},
      {"(\"v\",2013-05-01 24:00:00 UTC)", false, "no such hour"},
      {"(\"v\",2013-05-01 12:00:05)", false, "the zone is missing"},
      {"( \"v\",2013-05-01 12:00:05 UTC)", false, "no blanks between the parts"},
      {"(\"a\\\"b\",2013-05-01 12:00:05 UTC)", true, "an escaped quote ends no version"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_stamp(c.text).has_value(), c.readable) << c.why;
  // Reading also undoes the escape: the backslash before the inner quote is not part of the
  // version.
  EXPECT_EQ(parse_stamp("(\"a\\\"b\",2013-05-01 12:00:05 UTC)")->versionText, "a\"b");
}

TEST(DatafileStampsTest, AgesAreExactAndPrintedWithTheirTrimmedFraction) {
  // The stamp and start are the same instant, so whatever is added to start is the expected age.
  // 90061 s is one day, one hour, one minute and one second.
  Stamp stamp = *parse_stamp("(\"v\",2013-05-01 00:00:00.5 UTC)");
  Time start = utc(2013, 5, 1, 0, 0, 0, milliseconds(500));
  struct Case {
    Time now;
    std::string text;
    bool below_a_day;
    const char* why;
  } cases[] = {
      {start + seconds(90061) + milliseconds(500), "90061.5s", false, "the example age"},
      {start + seconds(86400), "86400s", false, "exactly one day is not below it"},
      {start + seconds(86400) - milliseconds(1), "86399.999s", true, "a millisecond short of a day"},
      {start - milliseconds(2250), "-2.25s", true, "a stamp in the future has a negative age"},
      {start - seconds(3), "-3s", true, "a whole negative age"},
      {start + nanoseconds(1), "0.000000001s", true, "the smallest step of the clock"},
  };
  for (const Case& c : cases) {
    ExactSeconds age = stamp_age(stamp, c.now);
    EXPECT_EQ(age_text(age), c.text) << c.why;
    EXPECT_EQ(age_below(age, 86400), c.below_a_day) << c.why;
  }
  // The second member counts steps of 10^-12 s, finer than the nanosecond clock values above, and
  // matches the twelve fraction digits that a stamp may have.
  EXPECT_EQ(age_text(ExactSeconds{0, 1}), "0.000000000001s");
}

}  // namespace
}  // namespace lanternhop
