#include "foundation/local_zone.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <optional>
#include <thread>

#include "support/temp_dir.h"

namespace lanternhop {
namespace {

using testing::ScopedEnv;

// The C library makes a zone's name the first time it reads a rule, on whichever
// thread converts first; another thread then reads that name through tm_zone. The
// two threads here are ordered only by a relaxed flag, as two page-load writers are
// by nothing, so the name must be handed over by the conversions themselves (the
// thread sanitizer reports a race otherwise).
TEST(LocalZoneTest, ANameMadeOnOneThreadIsReadWholeOnAnother) {
  std::optional<std::time_t> seconds;
  std::optional<LocalTime> winter;
  std::optional<LocalTime> summer;
  {
    ScopedEnv tz("TZ", "LHA-3LHB,M3.5.0,M10.5.0/3");
    std::atomic<bool> converted{false};
    std::thread first([&] {
      std::tm wall{};
      wall.tm_year = 2013 - 1900;
      wall.tm_mon = 0;
      wall.tm_mday = 5;
      wall.tm_hour = 12;
      wall.tm_isdst = -1;
      seconds = local_seconds_of(wall);  // reads TZ again, as mktime does
      converted.store(true, std::memory_order_relaxed);
    });
    std::thread second([&] {
      while (!converted.load(std::memory_order_relaxed)) std::this_thread::yield();
      winter = local_time_at(1357387200);  // 2013-01-05 12:00:00 UTC
      summer = local_time_at(1367409600);  // 2013-05-01 12:00:00 UTC
    });
    first.join();
    second.join();
  }
  tzset();  // back to the zone the other tests run in

  ASSERT_TRUE(seconds.has_value());
  EXPECT_EQ(*seconds, 1357387200 - 3 * 3600);
  ASSERT_TRUE(winter.has_value());
  EXPECT_EQ(winter->zone, "LHA");
  EXPECT_EQ(winter->fields.tm_hour, 15);
  EXPECT_EQ(winter->fields.tm_zone, nullptr) << "the name is read from `zone`, never through the C library's data";
  ASSERT_TRUE(summer.has_value());
  EXPECT_EQ(summer->zone, "LHB");
  EXPECT_EQ(summer->fields.tm_hour, 16);
}

}  // namespace
}  // namespace lanternhop
