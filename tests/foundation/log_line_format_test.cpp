/*
 * Pins the pieces that log lines are built from: one-decimal numbers in a fixed width, UTC times,
 * elapsed milliseconds and padded text. Most checks are tables whose `why` is printed when a row
 * fails. The elapsed-time field is checked twice, against a literal and against fixed_point_field
 * applied to elapsed_ms, so the two routes to the same text cannot drift apart.
 */
#include "foundation/log_line_format.h"

#include <gtest/gtest.h>

#include "log_test_fixture.h"

namespace lanternhop {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Rounding looks at the shortest decimal digits that identify the double, not at its exact binary
// value. For 12.35 those digits end in a lone 5 after the odd 3, so the result is 12.4, where
// printf's "%.1f" would give 12.3.
TEST(FixedPointFieldTest, RoundsTheShortestDigitsToOneDecimal) {
  struct Case {
    double value;
    // A minimum that counts sign, digits and point: 12.2 takes four characters, so a width of 8
    // puts four spaces before it.
    int width;
    const char* expected;
    const char* why;
  };
  const Case cases[] = {
      {12.25, 8, "    12.2", "a lone trailing 5 after an even digit rounds down"},
      {12.35, 8, "    12.4", "after an odd digit it rounds up, though the double lies below 12.35"},
      {12.251, 8, "    12.3", "more than half rounds up"},
      {12.24, 8, "    12.2", "less than half rounds down"},
      {0.05, 8, "     0.0", "the tie rule applies to a zero digit too"},
      {9.95, 8, "    10.0", "rounding up carries into the whole part"},
      {99999.96, 7, "100000.0", "a carry that needs more than the field widens it"},
      {1234567.89, 8, "1234567.9", "a value wider than the field is not cut"},
      {0.04, 8, "     0.0", "a small value keeps its leading zero"},
      {7.0, 8, "     7.0", "a whole number gets its decimal"},
      {2.5, 8, "     2.5", "one decimal already"},
      {-3.0, 8, "    -3.0", "a negative value carries its sign"},
      {-0.04, 8, "    -0.0", "the sign stays when the digits round to zero"},
      {-12.35, 7, "  -12.4", "negative values round like positive ones"},
      {12.25, 7, "   12.2", "the timing log's narrower field"},
      {1e21, 8, "1000000000000000000000.0", "no exponent notation"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed_point_field(c.value, c.width), c.expected) << c.why;
}

TEST(UtcTimeTextTest, WritesTheFractionOnlyWhenThereIsOne) {
  struct Case {
    // Has to hold nanoseconds, or the row that adds 1ns would not convert to it.
    Time time;
    const char* expected;
    const char* why;
  };
  const sys_days may1 = 2013y / May / 1;
  // The 1969 row lies half a second before the epoch. Rounding its -0.5 s towards zero would pick
  // the wrong second; rounding down gives second -1 plus 0.5, hence 23:59:59.5.
  const Case cases[] = {
      {may1 + 12h + 123456us, "2013-05-01 12:00:00.123456 UTC", "six fractional digits"},
      {may1 + 12h + 500ms, "2013-05-01 12:00:00.5 UTC", "trailing zeros go"},
      {may1 + 12h, "2013-05-01 12:00:00 UTC", "a whole second has no point"},
      {may1 + 12h + 1us, "2013-05-01 12:00:00.000001 UTC", "leading zeros of the fraction stay"},
      {sys_days{2012y / February / 29} + 23h + 59min + 59s, "2012-02-29 23:59:59 UTC", "leap day, end of day"},
      {sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms, "1969-12-31 23:59:59.5 UTC",
       "a time before the epoch still counts forward within its second"},
      {may1 + 1ns, "2013-05-01 00:00:00.000000001 UTC", "a nanosecond shows all nine digits"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_time_text(c.time), c.expected) << c.why;
}

TEST(UtcTimeTextTest, TheLogClockHasMicrosecondResolution) {
  // The checker accepts at most six fraction digits, so a clock that let nanoseconds through would
  // nearly always fail here.
  std::string text = utc_time_text(read_clock());
  EXPECT_TRUE(testing::is_utc_time_text(text)) << text;
}

TEST(ElapsedMsTest, MillisecondsBetweenTwoTimes) {
  const Time start = sys_days{2013y / May / 1};
  // The comparison is exact, with no tolerance: 1234567890 ns over 1000000 must give the very
  // double that the literal names.
  EXPECT_EQ(elapsed_ms(start, start + 1234567890ns), 1234.56789);
  EXPECT_EQ(elapsed_ms(start, start + 1500ns), 0.0015) << "sub-microsecond precision is kept";
  EXPECT_EQ(elapsed_ms(start + 3ms, start), -3.0) << "an end before the start gives a negative span";
  EXPECT_EQ(elapsed_ms(start, start), 0.0);
}

TEST(ElapsedMsFieldTest, MatchesTheFieldOfTheDoubleSpan) {
  struct Case {
    std::int64_t nanos;
    int width;
    const char* expected;
    const char* why;
  };
  // The last two rows straddle the limit for exact digits. 999999999999.95 ms is a tie after an
  // odd 9 and carries up to 1000000000000.0; 1000000000000.05 ms is a tie after 0 and stays down,
  // giving the same text.
  const Case cases[] = {
      {12'250'000, 8, "    12.2", "a tie after an even digit rounds down"},
      {12'350'000, 8, "    12.4", "a tie after an odd digit rounds up"},
      {12'250'001, 8, "    12.3", "just over the tie rounds up"},
      {50'000, 7, "    0.0", "a tie at zero stays zero"},
      {150'000, 7, "    0.2", "a tie after one rounds up"},
      {9'950'000, 7, "   10.0", "a carry into the whole part"},
      {1'234'567'890, 8, "  1234.6", "nanoseconds below the microsecond count"},
      {-3'000'000, 8, "    -3.0", "an end before the start"},
      {-40'000, 8, "    -0.0", "a negative span rounding to zero keeps its sign"},
      {0, 7, "    0.0", "no time at all"},
      {999'999'999'999'950'000, 7, "1000000000000.0", "the widest span worked out exactly"},
      {1'000'000'000'000'050'000, 7, "1000000000000.0", "a span too long for exact digits goes by the double"},
  };
  const Time start = sys_days{2013y / May / 1};
  for (const auto& c : cases) {
    // A negative count puts the end before the start, which is how the rows with a minus sign
    // arise.
    Time end = start + nanoseconds(c.nanos);
    EXPECT_EQ(elapsed_ms_field(start, end, c.width), c.expected) << c.why;
    EXPECT_EQ(elapsed_ms_field(start, end, c.width), fixed_point_field(elapsed_ms(start, end), c.width)) << c.why;
  }
}

TEST(LeftAlignedFieldTest, PadsButNeverCuts) {
  // The time text has 23 characters, so 12 spaces follow to make 35.
  EXPECT_EQ(left_aligned_field("2013-05-01 12:00:00 UTC", 35), "2013-05-01 12:00:00 UTC            ");
  std::string long_text(40, 'x');
  EXPECT_EQ(left_aligned_field(long_text, 35), long_text);
}

}  // namespace
}  // namespace lanternhop
