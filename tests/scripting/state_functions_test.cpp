/*
 * Runs short Lua snippets against the state functions and checks the outcome from both sides: what
 * the snippet returns, and what C++ then finds in the context or on disk. A test builds a script
 * context, binds the five functions to it in a Lua state and calls them through lua.run. Values of
 * set_state are looked up in the context itself, while chat values go to a file under the
 * directory named by LANTERNHOP_DIRECTORY, so separate contexts can meet there. Refusals are
 * compared as text through pcall_error.
 */
#include "scripting/state_functions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/lanternhop_exception.h"
#include "game/state_file.h"
#include "game/state_storage.h"
#include "game/state_store.h"
#include "support/console_capture.h"
#include "support/lua_test_state.h"
#include "support/manual_clock.h"
#include "support/processor_double.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

using testing::read_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ConsoleCapture;
using testing::FakeCharacter;
using testing::LuaTestState;
using testing::ManualClock;
using testing::ProcessorDouble;
using testing::ScopedEnv;
using testing::TempDir;

// Gives the error value of a failed call as text. A call that succeeds yields '(no error)', so a
// refusal that fails to happen shows as a mismatch in EXPECT_EQ. `call` is pasted in as Lua
// source, so its quotes and escapes follow Lua's rules.
std::string pcall_error(LuaTestState& lua, const std::string& call) {
  return lua.run("local ok, e = pcall(function() " + call + " end) if ok then return '(no error)' end return e");
}

// A Lua state with the five functions bound to `ref`.
void register_state_functions(LuaTestState& lua, const RefType& ref) {
  lua.register_function("get_state", get_state, ref);
  lua.register_function("set_state", set_state, ref);
  lua.register_function("lanternhopcore_enumerate_state", lanternhopcore_enumerate_state, ref);
  lua.register_function("get_chat_state", get_chat_state, ref);
  lua.register_function("set_chat_state", set_chat_state, ref);
}

// Members are built in declaration order before the constructor body runs: the processor must
// precede ref, which is made from it, and both ref and lua must exist when the functions are
// bound. GoogleTest makes a new fixture for each test, so no value carries over.
class ScriptStateTest : public ::testing::Test {
 protected:
  ScriptStateTest() { register_state_functions(lua, ref); }
  ProcessorDouble processor;
  RefType ref = testing::make_script_context(processor);
  LuaTestState lua;
};

TEST_F(ScriptStateTest, FightValuesAreDayValuesUnderTheirPrefix) {
  lua.run("set_state('fight', 'hp', '12')");
  EXPECT_EQ(lua.run("return get_state('day', 'fight.hp')"), "12");
  EXPECT_EQ(lua.run("return get_state('fight', 'hp')"), "12");
  EXPECT_EQ(get_state_value(ref, "day", "fight.hp"), "12");
}

TEST_F(ScriptStateTest, ValuesAndKeysComeBackAsTheBytesTheScriptGave) {
  // Lua receives \233 as a decimal escape, the single byte 0xE9. Alone that is not valid UTF-8, so
  // a text conversion on the way would show.
  lua.run("set_state('character', 'caf\\233', 'a\\0b\\233') set_state('ascension', 'n', 5)");
  // The explicit length 4 covers a, NUL, b and 0xE9; without it the string would stop at the NUL
  // and hold just "a".
  EXPECT_EQ(get_state_value(ref, "character", "caf\xE9"), std::string("a\0b\xE9", 4));
  EXPECT_EQ(lua.run("return tostring(get_state('character', 'caf\\233') == 'a\\0b\\233')"), "true");
  EXPECT_EQ(lua.run("return get_state('ascension', 'n')"), "5") << "a number is taken as its text";
  // A key listed by the enumeration finds its value again.
  EXPECT_EQ(lua.run("local keys = lanternhopcore_enumerate_state().character "
                    "return #keys .. '|' .. tostring(get_state('character', keys[1]) == 'a\\0b\\233')"),
            "1|true");
}

TEST_F(ScriptStateTest, AbsentValuesGiveNoResultAndNilRemoves) {
  // select('#') counts results, which tells no result (0) from a returned nil (1).
  EXPECT_EQ(lua.run("return select('#', get_state('day', 'missing'))"), "0");
  lua.run("set_state('session', 's', '1') set_state('session', 's', nil)");
  EXPECT_EQ(get_state_value(ref, "session", "s"), std::nullopt);
  lua.run("set_state('session', 't', '1') set_state('session', 't')");
  EXPECT_EQ(get_state_value(ref, "session", "t"), std::nullopt) << "a missing third argument is nil";
}

TEST_F(ScriptStateTest, EnumerationListsEverySetWithItsKeysInOrder) {
  // Set from C++ because set_state refuses the request set to scripts.
  set_state_value(ref, "request", "r", "1");
  lua.run("set_state('day', 'b', '1') set_state('fight', 'hp', '1') set_state('day', 'a', '1')");
  // The set names are spelled out because pairs() has no fixed order. A set without keys must
  // still be a table, as table.concat raises an error on nil. The fight value appears under day as
  // fight.hp, sorted after a and b although it was set between them.
  EXPECT_EQ(lua.run("local s = lanternhopcore_enumerate_state() local out = {} "
                    "for _, name in ipairs({'request', 'session', 'character', 'ascension', 'day'}) do "
                    "  out[#out + 1] = name .. '=' .. table.concat(s[name], ',') end "
                    "return table.concat(out, ' ')"),
            "request=r session= character= ascension= day=a,b,fight.hp");
}

TEST(ScriptStateRefusalTest, RefusedCallsRaiseTheirTextAndChangeNothing) {
  struct Case {
    const char* why;
    bool readable;
    std::string function;
    // Lua source placed between the call's parentheses; empty means a call without arguments.
    std::string args;
    std::string error;  // after "Lua error: "
  };
  const Case cases[] = {
      {"the request set is the program's own", true, "get_state", "'request', 'k'", "cannot read stateset \"request\""},
      {"not written either", true, "set_state", "'request', 'k', 'v'", "cannot write to stateset \"request\""},
      {"set names are case-sensitive", true, "get_state", "'Day', 'k'", "cannot read stateset \"Day\""},
      {"the set name is quoted", true, "set_state", "'caf\\233', 'k', 'v'", "cannot write to stateset \"caf\\233\""},
      {"no arguments", true, "get_state", "", "Wrong parameter 1"},
      {"no value name", true, "get_state", "'day'", "Wrong parameter 2"},
      {"a table as value", true, "set_state", "'day', 'k', {}", "Wrong parameter 3"},
      {"a Boolean as value", true, "set_state", "'day', 'k', true", "Wrong parameter 3"},
      {"state not loaded yet", false, "get_state", "'day', 'hp'",
       "Error: Trying to get state \"hp\" before state is available."},
      {"checked before the set name", false, "set_state", "'request', 'hp', '1'",
       "Error: Trying to set state \"hp\" before state is available."},
      {"enumeration too", false, "lanternhopcore_enumerate_state", "",
       "Error: Trying to enumerate state before state is available."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A new context for each case starts without values, so any key found afterwards came from the
    // refused call.
    ProcessorDouble processor;
    RefType ref = testing::make_script_context(processor);
    ref.canReadState = c.readable;
    LuaTestState lua;
    register_state_functions(lua, ref);
    EXPECT_EQ(pcall_error(lua, c.function + "(" + c.args + ")"),
              "Hostside exception in " + c.function + ": Lua error: " + c.error);
    // Enumeration is refused while canReadState is false, as the last case shows, so it is turned
    // on before looking for leftovers.
    ref.canReadState = true;
    for (const auto& [set, keys] : enumerate_state_keys(ref)) EXPECT_TRUE(keys.empty()) << set;
  }
}

// A change starts the delayed store of the state; a call that changes nothing must not.
TEST(ScriptStateStoreTest, OnlyAChangedValueSchedulesAStore) {
  ProcessorDouble processor;
  RefType ref = testing::make_script_context(processor);
  // Sleepers on this clock stand for scheduled stores: the first change makes one, and the counts
  // below build on it.
  auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::now());
  ref.globalRefs.clock = clock;
  ref.globalRefs.environmentSettings.storeStateInActionbar = true;
  LuaTestState lua;
  register_state_functions(lua, ref);
  ConsoleCapture console;  // the woken store threads report that nothing was loaded

  lua.run("set_state('day', 'k', '1')");
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // A store thread would be asleep within moments; none may turn up.
  lua.run("set_state('day', 'k', '1')");
  EXPECT_FALSE(clock->wait_for_sleepers(2, 300ms)) << "an equal value";
  lua.run("set_state('day', 'missing', nil)");
  EXPECT_FALSE(clock->wait_for_sleepers(2, 300ms)) << "nil for a name without value";
  lua.run("set_state('day', 'k', nil)");
  // The first store is still asleep because the clock has not moved, so the removal's store makes
  // two.
  EXPECT_TRUE(clock->wait_for_sleepers(2)) << "a removal is a change";

  clock->advance(kDelayedStoreWait);
  ASSERT_TRUE(clock->wait_for_sleepers(0));
}

// The directory variable is set from base, so base comes first, and both precede the context and
// the Lua state that work under it.
class ChatStateTest : public ::testing::Test {
 protected:
  ChatStateTest() { register_state_functions(lua, ref); }
  fs::path chat_file(const std::string& character = "Testchar") const {
    return base.path() / "state" / ("chat-" + character + ".state");
  }

  TempDir base;
  ScopedEnv directory{"LANTERNHOP_DIRECTORY", base.str().c_str()};
  ProcessorDouble processor;
  RefType ref = testing::make_script_context(processor);
  LuaTestState lua;
};

TEST_F(ChatStateTest, AKeyNeverSetReadsAsTheEmptyText) {
  ConsoleCapture console;
  // The type is returned too, so an empty string gives "string:", while nil would fail in the
  // concatenation.
  EXPECT_EQ(lua.run("local v = get_chat_state('never') return type(v) .. ':' .. v"), "string:");
  EXPECT_TRUE(console.contains("INFO: State file chat-Testchar.state does not already exist."));
  EXPECT_FALSE(fs::exists(chat_file())) << "reading makes no file";
}

TEST_F(ChatStateTest, TheFileHoldsTheMapInKeyOrderWithQuotedTexts) {
  lua.run("set_chat_state('b', 'x') set_chat_state('a', 'say \"hi\" \\233')");
  // Keys are sorted although b was set first; quotes are escaped and the byte 0xE9 is written as
  // \233.
  EXPECT_EQ(read_file(chat_file()), "fromList [(\"a\",\"say \\\"hi\\\" \\233\"),(\"b\",\"x\")]\n");
  EXPECT_EQ(lua.run("return get_chat_state('a')"), "say \"hi\" \xE9") << "the bytes as they were set";
  lua.run("set_chat_state('b', 'y')");
  EXPECT_EQ(read_state_file("chat-Testchar.state"), (StateSet{{"a", "say \"hi\" \xE9"}, {"b", "y"}}));
}

TEST_F(ChatStateTest, EachCharacterHasAFileOfItsOwn) {
  FakeCharacter other;
  other.name = "Other";
  RefType other_ref = testing::make_script_context(processor, other);
  LuaTestState other_lua;
  register_state_functions(other_lua, other_ref);
  lua.run("set_chat_state('k', 'mine')");
  other_lua.run("set_chat_state('k', 'theirs')");
  EXPECT_EQ(lua.run("return get_chat_state('k')"), "mine");
  EXPECT_EQ(other_lua.run("return get_chat_state('k')"), "theirs");
  EXPECT_TRUE(fs::exists(chat_file("Other")));
}

TEST_F(ChatStateTest, FailuresReachTheScriptAndLeaveTheFileAlone) {
  struct Case {
    const char* why;
    std::optional<std::string> character;  // nullopt: the status cannot be loaded
    std::string file_text;                 // written first when not empty
    std::string error;                     // after "Hostside exception in <function>: "
  };
  const Case cases[] = {
      {"a file that holds no map", "Testchar", "garbage",
       "Internal error: State file chat-Testchar.state does not hold a string map"},
      {"a character name that is no safe file name", "../x", "", "Internal error: Unsafe file name: \"../x\""},
      {"no status, no character", std::nullopt, "", "Not logged in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FakeCharacter character;
    if (c.character) character.name = *c.character;
    RefType failing = testing::make_script_context(processor, character);
    if (!c.character)
      failing.processingRefs.getApiStatus = [](const RefType&) -> std::function<JsonValue()> {
        // The error arises when the status is loaded, not when the loader is handed out.
        return []() -> JsonValue { throw LanternhopException::NotLoggedIn(); };
      };
    if (!c.file_text.empty()) {
      // No chat call has succeeded in this directory yet, so the folder is made here.
      fs::create_directories(chat_file().parent_path());
      std::ofstream(chat_file(), std::ios::binary) << c.file_text;
    }
    LuaTestState failing_lua;
    register_state_functions(failing_lua, failing);
    // One argument list serves both functions; get_chat_state must report the same error despite
    // the extra 'v'.
    for (const char* function : {"get_chat_state", "set_chat_state"})
      EXPECT_EQ(pcall_error(failing_lua, std::string(function) + "('k', 'v')"),
                "Hostside exception in " + std::string(function) + ": " + c.error);
    // A missing file counts as "", which matches the cases that wrote none.
    EXPECT_EQ(fs::exists(chat_file()) ? read_file(chat_file()) : "", c.file_text);
    EXPECT_FALSE(fs::exists(base.path() / "x.state"));
    // The cases share one directory, so the garbage must not reach the next one. Removing a
    // missing file is no error.
    fs::remove(chat_file());
  }
}

// Chat scripts of two sessions of one character change the file at the same
// time; every change must survive.
TEST_F(ChatStateTest, ConcurrentChangesFromTwoSessionsAreAllKept) {
  constexpr int kChanges = 40;
  std::vector<std::thread> sessions;
  for (const char* prefix : {"first", "second"})
    sessions.emplace_back([this, prefix] {
      // Each thread needs its own Lua state, since one state must not run in two threads at once.
      RefType session = testing::make_script_context(processor);
      LuaTestState session_lua;
      register_state_functions(session_lua, session);
      session_lua.run("for i = 1, " + std::to_string(kChanges) + " do set_chat_state('" + prefix +
                      "' .. i, tostring(i)) end");
    });
  for (auto& session : sessions) session.join();
  // The keys first1 to first40 and second1 to second40 never collide, so a size below 80 means one
  // session overwrote the other's change.
  EXPECT_EQ(read_state_file("chat-Testchar.state").size(), 2u * kChanges);
}

}  // namespace
}  // namespace lanternhop
