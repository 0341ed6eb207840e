/*
 * Exercises C++ functions handed to Lua as userdata values that refer to handles. Pushing a
 * function issues a handle, calling the value finds the function through it, and the handle is
 * released by the collector or when the state closes. The tests watch this through
 * live_function_handles(), a count shared by all states in the process, so each compares with the
 * count it started from. They bypass the wrapper that adds "Hostside exception in" and see the
 * plain Lua errors.
 */
#include "scripting/host_function.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "scripting/lua_stack.h"
#include "support/lua_test_state.h"

namespace lanternhop {
namespace {

using testing::LuaTestState;

// Makes `function` the global `name` without the error wrapper.
void set_host_global(LuaState state, const std::string& name, ProgramFunction function) {
  // Leaves the new value on top of the stack, where setglobal takes it from.
  push_host_function(state, std::move(function));
  lua::setglobal(state, name);
}

// Pushes the texts given and reports them as its results.
ProgramFunction pushing(std::vector<std::string> texts) {
  // The texts are captured by value, because the function is called after this helper has
  // returned, and may be called many times.
  return [texts](LuaState state) {
    for (const std::string& text : texts) lua::pushtext(state, text);
    return static_cast<int>(texts.size());
  };
}

TEST(HostFunctionTest, ResultsReachTheScriptInPushOrder) {
  struct Case {
    const char* why;
    std::vector<std::string> results;
    const char* seen;  // count of results, then the results joined
  };
  const Case cases[] = {
      {"no results: an assignment sees nil", {}, "0:nil"},
      {"one result", {"x"}, "1:x"},
      {"two results", {"x", "y"}, "2:x,y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    LuaTestState lua;
    set_host_global(lua.get(), "f", pushing(c.results));
    // The table catches every result and select counts them. An empty table is shown by the
    // assigned value instead, so with no results the text is 0:nil.
    EXPECT_EQ(lua.run("local r = {f()} local a = f() "
                      "return select('#', f()) .. ':' .. (#r == 0 and tostring(a) or table.concat(r, ','))"),
              c.seen);
  }
}

TEST(HostFunctionTest, TheCalledValueIsNotAnArgument) {
  LuaTestState lua;
  set_host_global(lua.get(), "f", [](LuaState state) {
    // The count is pushed before anything else and must be 2. If the called value were still on
    // the stack it would be 3, and indexes 1 and 2 would not be 'a' and 'b'.
    lua::pushinteger(state, lua::gettop(state));
    lua::pushtext(state, tostring(state, 1) + tostring(state, 2));
    return 2;
  });
  EXPECT_EQ(lua.run("local n, args = f('a', 'b') return n .. ':' .. args"), "2:ab");
}

TEST(HostFunctionTest, ValuesAreUserdataSharingOneMetatableWithACFunctionCall) {
  LuaTestState lua;
  set_host_global(lua.get(), "f", pushing({}));
  set_host_global(lua.get(), "g", pushing({}));
  EXPECT_EQ(lua.run("return type(f)"), "userdata");
  // rawequal compares identity, so the metatable is one object for the state and not an equal copy
  // for each value.
  EXPECT_EQ(lua.run("return tostring(rawequal(getmetatable(f), getmetatable(g)))"), "true");
  EXPECT_EQ(lua.run("return debug.getinfo(getmetatable(f).__call).what"), "C");
}

TEST(HostFunctionTest, MisuseOfTheMetamethodsIsALuaError) {
  struct Case {
    const char* why;
    const char* body;
    const char* message;
  };
  // Scripts can reach the metatable through getmetatable and the debug library, so the metamethods
  // can be given anything. Neither being userdata, nor having a suitable size, nor carrying this
  // metatable is enough to be taken for a function value; each must end in a Lua error and not in
  // a read of foreign memory.
  const Case cases[] = {
      {"__call with a number", "mt.__call(5)", "not a program function value"},
      {"__call with nothing", "mt.__call()", "not a program function value"},
      {"__call with a table", "mt.__call({})", "not a program function value"},
      {"__call with another library's userdata", "mt.__call(io.stdout)", "not a program function value"},
      {"an empty userdata given the metatable", "p = newproxy() debug.setmetatable(p, mt) p()",
       "not a program function value"},
      {"a handle-sized userdata given the metatable", "debug.setmetatable(io.stdout, mt) io.stdout()",
       "not a program function value"},
      {"__gc with a number", "mt.__gc(5)", "not a program function value"},
      {"__gc with another library's userdata", "mt.__gc(io.stdout)", "not a program function value"},
      {"a value called after a hand-made __gc", "mt.__gc(f) f()", "program function called after its release"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::size_t before = live_function_handles();
    {
      LuaTestState lua;
      set_host_global(lua.get(), "f", pushing({"ran"}));
      EXPECT_EQ(lua.run(std::string("local mt = getmetatable(f) "
                                    "local ok, e = pcall(function() ") +
                        c.body + " end) return tostring(ok) .. '|' .. e"),
                std::string("false|") + c.message);
      // A full collection runs the finalizers of the values tampered with above, and the state has
      // to survive that too.
      EXPECT_EQ(lua.run("collectgarbage() return 'still running'"), "still running");
    }
    // Checked after the block, when the state has closed: neither misuse nor an early release may
    // leave a handle behind or release one twice.
    EXPECT_EQ(live_function_handles(), before);
  }
}

TEST(HostFunctionTest, AReleasedValueIsNotReleasedAgainWhenCollected) {
  std::size_t before = live_function_handles();
  LuaTestState lua;
  set_host_global(lua.get(), "f", pushing({}));
  set_host_global(lua.get(), "g", pushing({}));
  // Releases f's handle by hand while the userdata itself stays alive, so the collector will run
  // its finalizer a second time below.
  lua.run("getmetatable(f).__gc(f)");
  EXPECT_EQ(live_function_handles(), before + 1);
  lua.run("f = nil collectgarbage()");
  EXPECT_EQ(live_function_handles(), before + 1) << "g's handle must survive f's second finalizer";
  // g must still work, not merely be counted.
  EXPECT_EQ(lua.run("return select('#', g())"), "0");
}

TEST(HostFunctionTest, CollectingAndClosingReleaseEveryHandle) {
  std::size_t before = live_function_handles();
  LuaTestState lua;
  for (int i = 0; i < 50; ++i) set_host_global(lua.get(), "f" + std::to_string(i), pushing({"x"}));
  set_host_global(lua.get(), "make_callback", [](LuaState state) {
    push_host_function(state, pushing({"called"}));
    return 1;
  });
  lua.run("for i = 1, 200 do make_callback() end kept = {make_callback(), make_callback(), make_callback()}");
  // 50 numbered globals and make_callback are 51 handles; the loop's 200 callbacks and the three
  // kept ones are 203.
  EXPECT_EQ(live_function_handles(), before + 51 + 203);
  lua.run("collectgarbage()");
  EXPECT_EQ(live_function_handles(), before + 51 + 3) << "dropped callbacks are released by the collector";
  EXPECT_EQ(lua.run("return kept[1]()"), "called");
  // Closing releases what the collector could not: the globals and the three callbacks still held
  // in kept.
  lua.close();
  EXPECT_EQ(live_function_handles(), before);
}

TEST(HostFunctionTest, AValueCollectedDuringItsOwnCallFinishesTheCall) {
  std::size_t before = live_function_handles();
  LuaTestState lua;
  std::size_t live_after_collection = 0;
  set_host_global(lua.get(), "make_callback", [&](LuaState state) {
    // The callback's only reference is the call itself, which drops it from the stack.
    push_host_function(state, [&, payload = std::string(200, 'p')](LuaState call_state) {
      lua::getglobal(call_state, "collectgarbage");
      lua::pcall(call_state, 0, 0, 0);
      // One above the start means that only make_callback is left. Two would mean the callback was
      // still referenced and had not been collected.
      live_after_collection = live_function_handles();
      lua::pushtext(call_state, payload);
      return 1;
    });
    return 1;
  });
  EXPECT_EQ(lua.run("return make_callback()()"), std::string(200, 'p'));
  EXPECT_EQ(live_after_collection, before + 1) << "the callback was not collected mid-call; the test proves nothing";
}

TEST(HostFunctionTest, AFunctionClaimingMoreResultsThanItPushedIsALuaError) {
  LuaTestState lua;
  set_host_global(lua.get(), "f", [](LuaState state) {
    lua::pushtext(state, "one");
    // Claims five results with one pushed. Passing the count on would have Lua read stack slots
    // that were never filled, so it has to be refused, as an error that pcall can catch.
    return 5;
  });
  EXPECT_EQ(lua.run("local ok, e = pcall(f) return tostring(ok) .. '|' .. e"),
            "false|program function returned more results than it pushed");
}

// Each Lua state stays on one thread, as Lua requires; what the threads share is the issuing and
// releasing of handles.
TEST(HostFunctionTest, StatesOnManyThreadsIssueAndReleaseHandlesAtOnce) {
  std::size_t before = live_function_handles();
  std::atomic<int> calls_seen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        // Made anew each round, so closing a state also overlaps with the work of the other
        // threads.
        LuaTestState lua;
        for (int i = 0; i < 10; ++i) set_host_global(lua.get(), "f" + std::to_string(i), pushing({"1"}));
        set_host_global(lua.get(), "make_callback", [](LuaState state) {
          push_host_function(state, pushing({"1"}));
          return 1;
        });
        // Each of the ten steps adds two results of "1", which Lua's arithmetic turns into
        // numbers, so a round gives 20. A handle mixed up between threads would show as an error
        // or another sum.
        if (lua.run("local n = 0 for i = 0, 9 do n = n + _G['f' .. i]() + make_callback()() end "
                    "collectgarbage() return n") == "20")
          ++calls_seen;
      }
    });
  // All threads must have ended before the counts are read, or states still open would hold
  // handles.
  for (std::thread& thread : threads) thread.join();
  // 4 threads of 20 rounds each.
  EXPECT_EQ(calls_seen.load(), 80);
  EXPECT_EQ(live_function_handles(), before);
}

}  // namespace
}  // namespace lanternhop
