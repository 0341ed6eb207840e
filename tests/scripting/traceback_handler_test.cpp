/*
 * Checks the error handler that install_traceback_handler leaves on the Lua stack. Passed to
 * lua::pcall by its index 1, it must store a traceback in the global named by
 * kDebugTracebackGlobal when a call fails, and leave the error value alone.
 */
#include "scripting/traceback_handler.h"

#include <gtest/gtest.h>

#include <string>

#include "support/lua_test_state.h"

namespace lanternhop {
namespace {

using testing::LuaTestState;

TEST(TracebackHandlerTest, AFailedCallKeepsItsErrorAndLeavesATraceback) {
  LuaTestState lua;
  LuaState state = lua.get();
  install_traceback_handler(state);
  ASSERT_EQ(lua::gettop(state), 1);
  ASSERT_EQ(lua::type(state, 1), LuaValueType::TFUNCTION);

  ASSERT_EQ(lua::loadstring(state, "local t = {}\nlocal function inner() error(t) end\ninner()"), 0);
  ASSERT_NE(lua::pcall(state, 0, 0, 1), 0);
  // The error value passes through unchanged: still the table, not a text.
  EXPECT_EQ(lua::type(state, -1), LuaValueType::TTABLE);
  lua::getglobal(state, kDebugTracebackGlobal);
  std::string traceback = tostring(state, -1);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(traceback.rfind("\nstack traceback:", 0), 0u) << traceback;
  EXPECT_NE(traceback.find("in function 'inner'"), std::string::npos) << traceback;
}

TEST(TracebackHandlerTest, ASuccessfulCallLeavesNoTraceback) {
  LuaTestState lua;
  LuaState state = lua.get();
  install_traceback_handler(state);
  ASSERT_EQ(lua::loadstring(state, "return 1"), 0);
  ASSERT_EQ(lua::pcall(state, 0, 0, 1), 0);
  lua::getglobal(state, kDebugTracebackGlobal);
  // An unset Lua global reads as nil.
  EXPECT_EQ(lua::type(state, -1), LuaValueType::TNIL);
}

}  // namespace
}  // namespace lanternhop
