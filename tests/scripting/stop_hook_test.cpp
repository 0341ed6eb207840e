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

}  // namespace
}  // namespace lanternhop
