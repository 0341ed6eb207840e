/*
 * Calls four host functions from Lua and checks their results as the text that view makes of them,
 * with errors shown as text as well. The fixture registers the functions in a plain test state,
 * each bound to the same script context, so a test can prepare or inspect stored state from C++
 * through ref_ and see the effect of a Lua call. The conversion from seconds to a sleep length is
 * tested directly as a number, without any waiting.
 */
#include "scripting/kind_functions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "game/state_store.h"
#include "support/console_capture.h"
#include "support/lua_test_state.h"
#include "support/processor_double.h"

namespace lanternhop {
namespace {

using testing::ConsoleCapture;
using testing::LuaTestState;

class KindFunctionsTest : public ::testing::Test {
 protected:
  KindFunctionsTest() {
    lua_.register_function("get_character_name", get_character_name, ref_);
    lua_.register_function("reset_fight_state", reset_fight_state, ref_);
    lua_.register_function("lanternhopcore_sleep", lanternhopcore_sleep, ref_);
    lua_.register_function("lanternhopcore_splituri", lanternhopcore_splituri, ref_);
  }

  // The order of these members matters: ref_ is built from processor_, and the constructor body
  // needs both ref_ and lua_. They are destroyed in reverse, so the Lua state goes before the
  // context its functions were registered with.
  testing::ProcessorDouble processor_;
  // The name holds one Latin-1 byte for the accented e, which lets the name test see the
  // conversion to UTF-8.
  RefType ref_ = testing::make_script_context(processor_, testing::FakeCharacter{.name = "Ren\xE9"});
  LuaTestState lua_;
};

TEST(SleepLengthTest, SecondsBecomeRoundedMicrosecondsWithinTheSigned32BitRange) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  struct Case {
    const char* why;
    double seconds;
    std::int32_t microseconds;
  };
  const Case cases[] = {
      {"a quarter second", 0.25, 250000},
      {"below half a microsecond rounds to none", 0.0000004, 0},
      {"a tie goes to the even count", 0.0000025, 2},
      {"the other tie goes up to the even count", 0.0000035, 4},
      {"negative stays negative, so no sleep", -1.0, -1000000},
      {"the largest count that fits", 2147.483647, kMax},
      {"beyond the range is clamped to the largest count", 3000.0, kMax},
      {"far below the range is clamped to the smallest", -1e12, kMin},
      {"infinity is clamped", std::numeric_limits<double>::infinity(), kMax},
      {"NaN sleeps not at all", std::nan(""), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(sleep_length_microseconds(c.seconds), c.microseconds);
  }
}

TEST_F(KindFunctionsTest, SleepTakesANumberOrANumericTextAndGivesNothing) {
  ConsoleCapture console;
  EXPECT_EQ(lua_.view("lanternhopcore_sleep(0)"), "(nothing)");
  EXPECT_EQ(lua_.view("lanternhopcore_sleep(-1)"), "(nothing)");
  // Numeric text is accepted as a number, here for a wait of 1000 microseconds; text that is no
  // number is refused as parameter 1.
  EXPECT_EQ(lua_.view("lanternhopcore_sleep('0.001')"), "(nothing)");
  EXPECT_EQ(lua_.view("lanternhopcore_sleep('soon')"),
            "error: Hostside exception in lanternhopcore_sleep: Lua error: Wrong parameter 1");
}

TEST_F(KindFunctionsTest, SplitUriGivesThePathAndTheQueryWithItsMark) {
  struct Case {
    const char* why;
    std::string call;
    std::string seen;
  };
  const Case cases[] = {
      {"a query", "lanternhopcore_splituri('/inventory.php?which=2')", "\"/inventory.php\", \"?which=2\""},
      {"no query", "lanternhopcore_splituri('/main.php')", "\"/main.php\", \"\""},
      {"an empty query keeps its mark", "lanternhopcore_splituri('/main.php?')", "\"/main.php\", \"?\""},
      {"an absolute URL loses its fragment", "lanternhopcore_splituri('http://h.example/a.php?b=1#c')",
       "\"/a.php\", \"?b=1\""},
      {"no URI reference", "lanternhopcore_splituri('/a b')", "error: Hostside exception in lanternhopcore_splituri: "},
  };
  ConsoleCapture console;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string seen = lua_.view(c.call);
    // Only as many characters as the expectation holds are compared, so the row for the invalid
    // URI can stop after the function's name and leave the rest of the error open.
    EXPECT_EQ(seen.substr(0, c.seen.size()), c.seen) << seen;
  }
}

TEST_F(KindFunctionsTest, ResetFightStateRemovesOnlyTheFightKeysOfTheDaySet) {
  set_state_value(ref_, "fight", "round", "3");
  set_state_value(ref_, "fight", "monster", "\"x\"");
  // This key begins with the letters of "fight" but is not a fight key, and the next one has the
  // prefix but lives in the character set. Both must survive, so removal has to respect the whole
  // prefix and the set.
  set_state_value(ref_, "day", "fightish", "1");
  set_state_value(ref_, "character", "fight.kept", "1");
  EXPECT_EQ(lua_.view("reset_fight_state()"), "(nothing)");
  // The sets are listed by position: index 4 is the day set and index 2 the character set. A
  // change in that order would break these lookups.
  EXPECT_EQ(enumerate_state_keys(ref_)[4].second, std::vector<std::string>{"fightish"});
  EXPECT_EQ(enumerate_state_keys(ref_)[2].second, std::vector<std::string>{"fight.kept"});
  EXPECT_EQ(lua_.view("reset_fight_state()"), "(nothing)") << "nothing left to remove";
  EXPECT_EQ(enumerate_state_keys(ref_)[4].second, std::vector<std::string>{"fightish"});
}

TEST_F(KindFunctionsTest, TheCharacterNameComesFromTheCurrentStatus) {
  // The single byte E9 of the fixture's name arrives in Lua as the two bytes C3 A9.
  EXPECT_EQ(lua_.view("get_character_name()"), "\"Ren\xC3\xA9\"");
}

}  // namespace
}  // namespace lanternhop
