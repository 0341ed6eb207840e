#include "scripting/lua_stack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "foundation/lanternhop_exception.h"
#include "scripting/stack_value.h"
#include "support/error_of.h"
#include "support/lua_test_state.h"

namespace lanternhop {
namespace {

using testing::error_of;
using testing::LuaTestState;

class LuaStackTest : public ::testing::Test {
 protected:
  // Leaves the value of a Lua expression on top of the stack.
  void push_expression(const std::string& expression) {
    ASSERT_EQ(lua::loadstring(state(), "return " + expression), 0);
    ASSERT_EQ(lua::pcall(state(), 0, 1, 0), 0);
  }
  LuaState state() const { return lua_.get(); }

  LuaTestState lua_;
};

TEST_F(LuaStackTest, ReadingSlotsOfEachKind) {
  struct Case {
    const char* why;
    const char* expression;  // nullptr: the slot is absent
    const char* type;
    bool none_or_nil;
    std::optional<bool> boolean;
    bool unit;
    std::optional<std::int64_t> integer;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"an absent slot has no value at all", nullptr, "TNONE", true, {}, false, {}, {}},
      {"nil is nil, not false", "nil", "TNIL", true, {}, true, {}, {}},
      {"false is a Boolean, not nil", "false", "TBOOLEAN", false, false, false, {}, {}},
      {"integers truncate toward zero", "3.7", "TNUMBER", false, {}, false, 3, "3.7"},
      {"also below zero", "-3.7", "TNUMBER", false, {}, false, -3, "-3.7"},
      {"a numeric string reads as an integer", "'12'", "TSTRING", false, {}, false, 12, "12"},
      {"other strings do not", "'x'", "TSTRING", false, {}, false, {}, "x"},
      {"the smallest 64-bit integer fits", "-2^63", "TNUMBER", false, {}, false,
       std::numeric_limits<std::int64_t>::min(), "-9.2233720368548e+18"},
      {"2^63 does not fit and must not wrap", "2^63", "TNUMBER", false, {}, false, {}, "9.2233720368548e+18"},
      {"a table is no text", "{}", "TTABLE", false, {}, false, {}, {}},
      {"a function is no text", "print", "TFUNCTION", false, {}, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.expression != nullptr) push_expression(c.expression);
    int index = lua::gettop(state()) == 0 ? 1 : -1;
    EXPECT_EQ(lua_value_type_name(lua::type(state(), index)), c.type);
    EXPECT_EQ(lua::isnoneornil(state(), index), c.none_or_nil);
    EXPECT_EQ(peek_value<bool>(state(), index), c.boolean);
    EXPECT_EQ(peek_value<std::monostate>(state(), index).has_value(), c.unit);
    EXPECT_EQ(peek_value<std::int64_t>(state(), index), c.integer);
    EXPECT_EQ(peek_value<std::string>(state(), index), c.text);  // last: it may turn a number into a string
    lua::pop(state(), lua::gettop(state()));
  }
  EXPECT_EQ(lua_value_type_name(lua_value_type_of_code(42)), "T_ENUMERROR");
}

TEST_F(LuaStackTest, NotANumberGivesNoInteger) {
  push_expression("0/0");
  EXPECT_TRUE(std::isnan(*peek_value<double>(state(), -1)));
  EXPECT_EQ(peek_value<std::int64_t>(state(), -1), std::nullopt);
}

TEST_F(LuaStackTest, ReadingANumberAsTextTurnsTheSlotIntoAString) {
  push_expression("5");
  EXPECT_EQ(tostring(state(), -1), "5");
  EXPECT_EQ(lua::type(state(), -1), LuaValueType::TSTRING);
}

TEST_F(LuaStackTest, TextCrossesAsUtf8AndOnlyTostringDecodesIt) {
  push_value<std::string>(state(), "\xE9");  // é
  lua::setglobal(state(), "s");
  EXPECT_EQ(lua_.run("return #s"), "2");
  lua::getglobal(state(), "s");
  EXPECT_EQ(peek_value<std::string>(state(), -1), "\xC3\xA9");
  EXPECT_EQ(peek_value<ByteString>(state(), -1), ByteString{"\xC3\xA9"});
  EXPECT_EQ(tostring(state(), -1), "\xE9");
}

TEST_F(LuaStackTest, TheReadersOnBytesThatAreNotPlainUtf8) {
  struct Case {
    const char* why;
    std::string bytes;
    std::string text;  // tostring
  };
  const Case cases[] = {
      {"a zero byte is part of the text as of the bytes", std::string("a\0b\xC3\xA9", 5), std::string("a\0b\xE9", 4)},
      {"a byte outside UTF-8 is the character of its own value", "\xE9x", "\xE9x"},
      {"a cut-short sequence likewise", "x\xC3", "x\xC3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    push_value(state(), ByteString{c.bytes});
    EXPECT_EQ(tobytestring(state(), -1), c.bytes);
    EXPECT_EQ(peek_value<std::string>(state(), -1), c.bytes);
    EXPECT_EQ(tostring(state(), -1), c.text);
    lua::pop(state(), 1);
  }
}

TEST_F(LuaStackTest, ReadersRefuseOtherValuesWhateverTheIndex) {
  push_expression("1");
  push_expression("2");
  push_expression("{}");
  EXPECT_EQ(error_of([&] { tostring(state(), 3); }), "user error (bad argument #1 to 'tostring' (string expected))");
  EXPECT_EQ(error_of([&] { tobytestring(state(), 3); }),
            "user error (bad argument #1 to 'tobytestring' (string expected))");
  EXPECT_EQ(error_of([&] { tostring(state(), 7); }), "user error (bad argument #1 to 'tostring' (string expected))");
  EXPECT_EQ(lua::type(state(), 3), LuaValueType::TTABLE);
  EXPECT_EQ(lua::gettop(state()), 3);
}

TEST_F(LuaStackTest, PointersAndCFunctions) {
  int target = 0;
  push_value<void*>(state(), &target);
  EXPECT_EQ(peek_value<void*>(state(), -1), static_cast<void*>(&target));
  void* block = lua::newuserdata(state(), 16);
  EXPECT_EQ(peek_value<void*>(state(), -1), block);
  push_expression("'not a pointer'");
  EXPECT_EQ(peek_value<void*>(state(), -1), std::nullopt);

  LuaCFunction function = [](lua_State*) { return 0; };
  push_value(state(), function);
  EXPECT_EQ(peek_value<LuaCFunction>(state(), -1), function);
  push_expression("function() end");
  EXPECT_EQ(peek_value<LuaCFunction>(state(), -1), std::nullopt);
}

TEST_F(LuaStackTest, ALuaPanicBecomesAProgramErrorAndTheStateGoesOn) {
  lua_.run("setmetatable(_G, {__index = function() error('boom', 0) end})");
  // Outside every protected call Lua would otherwise end the process.
  EXPECT_EQ(error_of([&] { lua::getglobal(state(), "missing"); }),
            "Lua error: unprotected error in call to Lua API (boom)");
  EXPECT_EQ(lua_.run("return 1 + 1"), "2");
}

TEST_F(LuaStackTest, StackSpaceBeyondLuasLimitIsALuaError) {
  EXPECT_EQ(error_of([&] { ensure_stack_space(state(), 1000000); }), "Lua error: stack overflow");
  EXPECT_EQ(error_of([&] { ensure_stack_space(state(), 100); }), "(no error)");
}

// Runs the chunk with no handler; its status and first result, or its error, as bytes.
std::pair<int, std::string> run_chunk(LuaState state, const std::string& code) {
  int status = lua::loadstring(state, code);
  if (status == 0) status = lua::pcall(state, 0, 1, 0);
  std::string result = lua::isstring(state, -1) ? tobytestring(state, -1) : "";
  lua::pop(state, lua::gettop(state));
  return {status, result};
}

// The allowance counts live data: Lua 5.1 itself would refuse an allocation before
// collecting, and at its own pace a state holding more than half its allowance
// refuses garbage it could have collected.
TEST(MemoryAllowanceTest, GarbageIsCollectedBeforeItCountsWhileLiveDataStopsAtTheAllowance) {
  constexpr std::size_t kAllowance = 8u << 20;
  const std::string hold_five_mib = "held = {} for i = 1, 5 * 1024 do held[i] = string.rep('h', 1000) .. i end\n";
  const std::string churn = "for i = 1, 30 do local s = string.rep('x', 2^19) .. i end return 'ok'";
  struct Case {
    const char* why;
    std::string chunk;
    std::pair<int, std::string> outcome;
  };
  const Case cases[] = {
      {"garbage of four allowances passes through an empty state",
       "local piece = string.rep('x', 2^16) for i = 1, 512 do local s = piece .. i end return 'ok'", {0, "ok"}},
      {"holding five of its eight MiB, a script makes and drops half a MiB at a time", hold_five_mib + churn, {0, "ok"}},
      {"the same inside a coroutine", hold_five_mib + "return coroutine.wrap(function() " + churn + " end)()",
       {0, "ok"}},
      {"live data that keeps growing fails",
       "held = {} for i = 1, 64 do held[i] = string.rep('x', 2^20) .. i end return 'held'",
       {lua::ERRMEM, "not enough memory"}},
      {"so does one allocation of twice the allowance", "local s = string.rep('x', 2^24) .. 'y'",
       {lua::ERRMEM, "not enough memory"}},
  };
  for (const Case& c : cases) {
    LuaState state = lua::newstate(kAllowance);
    lua::openlibs(state);
    EXPECT_EQ(run_chunk(state, c.chunk), c.outcome) << c.why;
    EXPECT_EQ(lua::allowance_exhausted(state), c.outcome.first == lua::ERRMEM) << c.why;
    EXPECT_LE(lua::memory_in_use(state), lua::memory_ceiling(kAllowance)) << c.why;
    if (lua::allowance_exhausted(state)) {
      EXPECT_EQ(lua::out_of_memory_message(state), "the script ran out of memory (a script may hold 8 MiB)");
      EXPECT_EQ(run_chunk(state, "held = nil collectgarbage() return #string.rep('y', 2^20)"),
                std::make_pair(0, std::string("1048576")))
          << c.why << ": once what filled it is let go, the state works on";
    }
    lua::close(state);
  }
}

// Near the allowance, garbage still waits for an eighth of it before a collection:
// collecting at the allowance itself would run a whole collection of nearly all of
// it at almost every allocation, and a script would crawl instead of working or
// failing.
TEST(MemoryAllowanceTest, NearTheAllowanceAWholeCollectionStillComesOnlyNowAndThen) {
  LuaState state = lua::newstate(8u << 20);
  lua::openlibs(state);
  // A finalized proxy counts the collections: each one makes the next.
  const std::string counter =
      "collections = 0\n"
      "local function watch() local p = newproxy(true) getmetatable(p).__gc = function() "
      "collections = collections + 1 watch() end end\n"
      "watch()\n";
  const std::string nearly_full =
      "held = {} local i = 0\n"
      "while collectgarbage('count') < 7.75 * 1024 do\n"
      "  for _ = 1, 64 do i = i + 1 held[i] = string.rep('h', 900) .. i end collectgarbage()\n"
      "end\n";
  const std::string churn = "for i = 1, 20000 do local t = {i, i, i} end\n";
  EXPECT_EQ(run_chunk(state, counter + nearly_full + "local before = collections\n" + churn +
                                 "return collections - before <= 3 and 'few' or tostring(collections - before)"),
            std::make_pair(0, std::string("few")));
  lua::close(state);
}

// A script that catches running out of memory, notes it and then lets go of what
// filled the state goes on with a state that collects its garbage as before,
// however the memory ran out and however often: without collections, eight
// allowances of garbage could not pass.
TEST(MemoryAllowanceTest, AfterACaughtOutOfMemoryTheStateCollectsAsBefore) {
  constexpr std::size_t kAllowance = 8u << 20;
  const std::string note = "local note = 'caught with ' .. collectgarbage('count') .. ' KiB in use'\n";
  const std::string churn = "held, keep = nil, nil for i = 1, 1024 do local s = string.rep('y', 2^16) .. i end\n";
  // Holding six MiB, the finalizer starts no collection while it fills the state to
  // 10 bytes below its ceiling; finalized newest first, it runs just before the
  // finalizer that paces the collections, which makes its next value there.
  const std::string fill_to_the_ceiling =
      "held = {} for i = 1, 6 * 1024 do held[i] = string.rep('h', 1000) .. i end "
      "keep = {} for i = 1, 1024 do keep[i] = false end "
      "collectgarbage() "
      "local p = newproxy(true) getmetatable(p).__gc = function() "
      "  local function room() return 10 * 2^20 - collectgarbage('count') * 1024 end "
      "  local i = 0 "
      "  while room() > 8100 do i = i + 1 keep[i] = string.rep('k', 8000 - i) end "
      "  keep[i + 1] = string.rep('k', room() - 25 - 10) "
      "end "
      "p = nil collectgarbage()";
  struct Case {
    const char* why;
    std::string fill;  // runs out of memory
    bool noted = true;  // the script makes a text before it lets go
  };
  const Case cases[] = {
      {"live data that grows past the allowance, found by a collection",
       "held = {} for i = 1, 1024 do held[i] = string.rep('x', 2^16) .. i end"},
      {"one allocation beyond the ceiling", "local s = string.rep('x', 2^24) .. 'y'"},
      {"small pieces, a collection finding them past the allowance at each step",
       "held = {} for i = 1, 2^20 do held[i] = {i} end"},
      {"a function of the library that meets the ceiling while collections run inside it",
       "held = {} for i = 1, 6 * 1024 do held[i] = string.rep('x', 1000) .. i end "
       "local t = table.concat(held) .. table.concat(held)"},
      {"a collection whose pacing is made anew at the ceiling, where nothing more fits", fill_to_the_ceiling,
       false},
  };
  for (const Case& c : cases) {
    LuaState state = lua::newstate(kAllowance);
    lua::openlibs(state);
    const std::string round = "assert(not pcall(function() " + c.fill + " end))\n" + (c.noted ? note : "") + churn;
    EXPECT_EQ(run_chunk(state, round + round + "return collectgarbage('count') < 8 * 1024 and 'ok'"),
              std::make_pair(0, std::string("ok")))
        << c.why;
    EXPECT_TRUE(lua::allowance_exhausted(state)) << c.why;
    lua::close(state);
  }
}

TEST(NestingDepthTest, TwoHundredLevelsAreFollowedAndNoMore) {
  EXPECT_EQ(error_of([] { check_nesting_depth(200); }), "(no error)");
  EXPECT_EQ(error_of([] { check_nesting_depth(201); }), "Lua error: nesting deeper than 200 levels");
}

}  // namespace
}  // namespace lanternhop
