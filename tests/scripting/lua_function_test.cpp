/*
 * Calls C++ functions from Lua scripts and checks what crosses the boundary: arguments read by
 * kind, lists pushed as tables, C++ exceptions turned into script errors, and Lua errors passing
 * back through C++ frames. Most tests register small lambdas on a LuaTestState, run them under
 * pcall and compare a single text holding the number of values, the status and the first result. A
 * ConsoleCapture is alive during those calls, because a failing function also prints a line. The
 * table test instead pushes straight onto the state and lets a Lua expression judge the result.
 */
#include "scripting/lua_function.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/lanternhop_exception.h"
#include "foundation/utf8_text.h"
#include "support/console_capture.h"
#include "support/error_of.h"
#include "support/lua_test_state.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

using testing::ConsoleCapture;
using testing::error_of;
using testing::LuaTestState;
using testing::TempDir;

// What a script's pcall of the call gives: its number of values, then the values.
constexpr const char* kPcallSeen =
    "local r = {pcall(%s)} return #r .. '|' .. tostring(r[1]) .. '|' .. tostring(r[2])";

// Splices the call into the template at its %s. The text is what stands inside pcall's
// parentheses, so the function and its arguments are separated by commas: "text, 0, 5" runs
// pcall(text, 0, 5) and a success reads "2|true|5". A function that returns nothing reads
// "1|true|nil".
std::string pcall_of(LuaTestState& lua, const std::string& call) {
  std::string code = kPcallSeen;
  code.replace(code.find("%s"), 2, call);
  return lua.run(code);
}

TEST(LuaFunctionTest, AFailingFunctionPrintsOneLineAndRaisesItsMessage) {
  TempDir dir;
  auto read_missing_file = [&] { (void)std::filesystem::file_size(dir.path() / "missing.txt"); };
  // The platform's own text for it, with the path and the operation.
  const std::string missing_file = error_of(read_missing_file);
  // The expected texts below are built from this string, so it must really name the file before it
  // can serve as a yardstick.
  ASSERT_NE(missing_file.find("missing.txt"), std::string::npos) << missing_file;
  struct Case {
    const char* why;
    std::string name;
    std::string call;
    std::function<void(LuaState)> body;
    // Written before encoding: the comparison passes it through encode_utf8, so \xE9 here stands
    // for two bytes on the console. The message field is compared as it is and must already be
    // UTF-8.
    std::string line;
    std::string message;
  };
  const Case cases[] = {
      {"a user error gives its description in parentheses; what was pushed before is dropped", "f", "f",
       [](LuaState state) {
         lua::pushtext(state, "pushed before the failure");
         throw UserError("disk full");
       },
       "ERROR: Lua IOerror in f: disk full",
       "Hostside exception in f (disk full)"},
      {"a missing argument", "get_state", "get_state", [](LuaState state) { peek_param<std::string>(state, 1); },
       "ERROR: Lua error in get_state: Lua error: Wrong parameter 1",
       "Hostside exception in get_state: Lua error: Wrong parameter 1"},
      {"the text reader's failure is a user error", "f", "f, {}", [](LuaState state) { tostring(state, 1); },
       "ERROR: Lua IOerror in f: bad argument #1 to 'tostring' (string expected)",
       "Hostside exception in f (bad argument #1 to 'tostring' (string expected))"},
      {"a program error by its text", "f", "f", [](LuaState) { throw LanternhopException::NotLoggedIn(); },
       "ERROR: Lua error in f: Not logged in", "Hostside exception in f: Not logged in"},
      {"a missing file is not a user error", "f", "f", [&](LuaState) { read_missing_file(); },
       "ERROR: Lua error in f: " + missing_file, "Hostside exception in f: " + missing_file},
      {"text beyond ASCII crosses as UTF-8", "f", "f", [](LuaState) { throw std::runtime_error("caf\xE9"); },
       "ERROR: Lua error in f: caf\xE9", "Hostside exception in f: caf\xC3\xA9"},
      {"a message goes on after a zero byte", "f", "f",
       [](LuaState) { throw LanternhopException::Lua(std::string("a\0b", 3)); },
       "ERROR: Lua error in f: Lua error: " + std::string("a\0b", 3),
       "Hostside exception in f: Lua error: " + std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    LuaTestState lua;
    // The name becomes part of the expected message, so it comes from the case. Returning 0 means
    // that a body which fails to throw shows up as "1|true|nil" and not as a stray match.
    lua.register_function(c.name, [&](LuaState state) {
      c.body(state);
      return 0;
    });
    // Starts after the registration, so the captured lines are those of the call. Comparing the
    // whole list also proves that exactly one line was printed.
    ConsoleCapture console;
    // Only the message reaches the script, with no position in front of it.
    EXPECT_EQ(pcall_of(lua, c.call), "2|false|" + c.message);
    EXPECT_EQ(console.lines(), std::vector<std::string>{encode_utf8(c.line)});
  }
}

TEST(LuaFunctionTest, ArgumentsAreReadByTheirKind) {
  struct Case {
    const char* why;
    const char* call;
    const char* seen;
  };
  const Case cases[] = {
      {"a text argument takes a string", "text, 0, 'abc'", "2|true|abc"},
      {"and a number, in Lua's text form", "text, 0, 5", "2|true|5"},
      {"but not a table", "text, 0, {}", "2|false|Hostside exception in text: Lua error: Wrong parameter 2"},
      {"nor nil", "text, 0, nil", "2|false|Hostside exception in text: Lua error: Wrong parameter 2"},
      {"nor nothing", "text, 0", "2|false|Hostside exception in text: Lua error: Wrong parameter 2"},
      {"an integer argument truncates", "integer, 2.9", "2|true|2"},
      {"and refuses a non-numeric string", "integer, 'x'",
       "2|false|Hostside exception in integer: Lua error: Wrong parameter 1"},
  };
  LuaTestState lua;
  // Reads position 2, counted from 1, which is why the cases pass a 0 in front as filler. The
  // error text names that same position.
  lua.register_function("text", [](LuaState state) {
    lua::pushtext(state, peek_param<std::string>(state, 2));
    return 1;
  });
  lua.register_function("integer", [](LuaState state) {
    // The value is already an integer when it is pushed, so 2.9 comes back to the script as 2.
    lua::pushinteger(state, peek_param<std::int64_t>(state, 1));
    return 1;
  });
  // Its lines are not checked here; it is held for its lifetime, while the refused arguments print
  // their errors.
  ConsoleCapture console;
  for (const Case& c : cases) EXPECT_EQ(pcall_of(lua, c.call), c.seen) << c.why;
}

TEST(LuaFunctionTest, TablesFromLists) {
  struct Case {
    const char* why;
    std::function<void(LuaState)> push;
    const char* check;  // a Lua expression over the table t that must be true
  };
  const Case cases[] = {
      {"an empty list gives an empty table", [](LuaState s) { push_string_array(s, {}); }, "next(t) == nil"},
      {"a list is numbered from 1", [](LuaState s) { push_string_array(s, {"a", "b"}); },
       "#t == 2 and t[1] == 'a' and t[2] == 'b'"},
      {"a later equal key wins", [](LuaState s) { push_string_table(s, {{"k", "first"}, {"k", "second"}}); },
       "t.k == 'second' and next(t, 'k') == nil"},
      {"integer keys and values", [](LuaState s) { push_integer_table(s, {{3, 10}, {4, -20}}); },
       "t[3] == 10 and t[4] == -20 and t['3'] == nil"},
      {"integer keys to Booleans", [](LuaState s) { push_integer_flag_table(s, {{7, true}, {8, false}}); },
       "t[7] == true and t[8] == false"},
      {"texts cross as UTF-8", [](LuaState s) { push_string_table(s, {{"caf\xE9", "\xE9"}}); },
       "t['caf\\195\\169'] == '\\195\\169'"},
      {"any pushers",
       [](LuaState s) {
         // Pairs in a plain vector show that push_table needs no map: one callable pushes the key,
         // another the value.
         std::vector<std::pair<int, double>> pairs = {{1, 0.5}};
         push_table(s, pairs, [](LuaState t, int k) { lua::pushinteger(t, k); }, push_value<double>);
       },
       "t[1] == 0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    LuaTestState lua;
    c.push(lua.get());
    // Takes the pushed table off the stack and names it t, so that the check can be an ordinary
    // Lua expression. For the repeated key, next(t, 'k') == nil shows that no second entry exists.
    lua::setglobal(lua.get(), "t");
    EXPECT_EQ(lua.run(std::string("return tostring(") + c.check + ")"), "true");
  }
}

TEST(LuaFunctionTest, ALuaErrorInsideAnApiCallUnwindsTheFunctionAndReachesTheScript) {
  int destroyed = 0;
  // Counts its own destruction and owns a text of 1000 characters, too long for the usual
  // small-string buffer, so real heap memory is at stake when the Lua error passes through the
  // frame.
  struct Tracked {
    int* destroyed;
    std::string held = std::string(1000, 'h');
    ~Tracked() { ++*destroyed; }
  };
  LuaTestState lua;
  lua.register_function("store", [&](LuaState state) {
    Tracked tracked{&destroyed};
    lua::pushtext(state, "key");
    lua::pushtext(state, tracked.held);
    lua::settable(state, 1);  // the table's __newindex raises
    return 0;
  });
  ConsoleCapture console;
  EXPECT_EQ(pcall_of(lua, "store, setmetatable({}, {__newindex = function() error('refused', 0) end})"),
            "2|false|refused");
  // Zero would mean that the error jumped over the C++ frame without running its destructors.
  EXPECT_EQ(destroyed, 1);
  EXPECT_TRUE(console.lines().empty()) << "a Lua error is the script's own, not a program failure";
}

TEST(LuaFunctionTest, ProgramFunctionsNestThroughLuaOnOneThread) {
  LuaTestState lua;
  // Calls its first argument with the second and passes the outcome on.
  lua.register_function("call_back", [](LuaState state) {
    // Expects exactly two values on the stack, the function and its argument. The pcall consumes
    // both, so afterwards the stack holds nothing but the results and gettop is their count. A
    // failure is thrown on as an exception, which puts "Lua error: " in front of the inner
    // message.
    if (lua::pcall(state, 1, lua::MULTRET, 0) != 0) throw_lua_error(tostring(state, -1));
    return lua::gettop(state);
  });
  lua.register_function("double_it", [](LuaState state) {
    std::string text = peek_param<std::string>(state, 1);
    lua::pushtext(state, text + text);
    return 1;
  });
  // The return type must be spelled out: a body that only throws would otherwise be deduced as
  // void.
  lua.register_function("fail", [](LuaState) -> int { throw UserError("inner"); });
  ConsoleCapture console;
  struct Case {
    const char* why;
    const char* call;
    const char* seen;
  };
  // In the second case the message grows on its way out: fail gives "Hostside exception in fail
  // (inner)", and call_back wraps that whole text in its own. In the coroutine case the functions
  // are handed the coroutine's state, with a stack of its own.
  const Case cases[] = {
      {"a result comes back through both levels", "call_back, function(v) return double_it(v) .. '!' end, 'ab'",
       "2|true|abab!"},
      {"an inner failure reaches the outer function as a Lua error", "call_back, function() fail() end, 0",
       "2|false|Hostside exception in call_back: Lua error: Hostside exception in fail (inner)"},
      {"inside a coroutine", "coroutine.wrap(function() return call_back(double_it, 'c') end)", "2|true|cc"},
  };
  for (const Case& c : cases) EXPECT_EQ(pcall_of(lua, c.call), c.seen) << c.why;
}

}  // namespace
}  // namespace lanternhop
