#include "scripting/stop_hook.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/lua_test_state.h"

namespace lanternhop {
namespace {

using testing::LuaTestState;

// A loop that calls nothing of the program's notices the stop only through the hook.
constexpr const char* kEndlessLoop = "local n = 0 while true do n = n + 1 end";

TEST(StopHookTest, LuaCodeEndsOnceTheStopIsRaisedAndCatchingItDoesNotHelp) {
  LuaTestState state;
  StopSignal raiser;
  {
    // The state keeps its own copy: the caller's may go first.
    std::optional<StopSignal> given(raiser);
    end_lua_code_at_stop(state.get(), *given);
  }
  EXPECT_EQ(state.run("local n = 0 for i = 1, 100000 do n = n + i end return n"), "5000050000");
  raiser.raise();
  const struct {
    const char* why;
    std::string code;
  } cases[] = {
      {"a plain loop", kEndlessLoop},
      {"a loop in a coroutine made after the hook was set",
       std::string("return coroutine.wrap(function() ") + kEndlessLoop + " end)()"},
      {"a loop that catches the stop's error and goes on",
       std::string("for i = 1, 3 do pcall(function() ") + kEndlessLoop + " end) end " + kEndlessLoop},
  };
  for (const auto& one : cases) {
    try {
      state.run(one.code);
      ADD_FAILURE() << one.why << ": the code ran to its end";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find("the program is stopping"), std::string::npos)
          << one.why << ": " << error.what();
    }
  }
}

// Running out of memory is told to the script through a hook of its own for a
// moment; the stop's hook is back once it has run.
TEST(StopHookTest, AStateThatCaughtRunningOutOfMemoryStillEndsAtTheStop) {
  LuaTestState state(8u << 20);
  StopSignal raiser;
  end_lua_code_at_stop(state.get(), raiser);
  EXPECT_EQ(state.run("local filled = pcall(function() local held = {} "
                      "for i = 1, 1024 do held[i] = string.rep('x', 2^16) .. i end end) "
                      "return filled and 'filled' or 'caught'"),
            "caught");
  raiser.raise();
  // Bounded, so that a state that lost the stop's hook fails the test rather than hangs it.
  const std::string loop = "local n = 0 for i = 1, 1e8 do n = n + 1 end";
  for (const std::string& code : {loop, "return coroutine.wrap(function() " + loop + " end)()"}) {
    try {
      state.run(code);
      ADD_FAILURE() << code << ": the code ran to its end";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find("the program is stopping"), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace lanternhop
