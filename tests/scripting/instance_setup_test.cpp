/*
 * Writes a small Lua script to disk, hands its path to setup_lua_instance_api and checks what
 * comes back: a ready Lua state or a FailurePair with a message and a traceback. Tests of a
 * successful set-up take the raw state out of the outcome with prepared and probe it by running
 * further chunks through eval. That state still belongs to the outcome, so the outcome has to stay
 * alive while the state is in use. Tests of a failure compare the FailurePair, and several also
 * compare the console lines and the timing labels left in ref_.
 */
#include "scripting/instance_setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "script_test_fixture.h"
#include "scripting/traceback_handler.h"
#include "support/console_capture.h"
#include "support/error_of.h"
#include "support/lua_test_state.h"
#include "support/timing_lines.h"

namespace lanternhop {
namespace {

using namespace std::string_literals;
using testing::ConsoleCapture;
using testing::error_of;

// Runs the chunk in the state, leaving the stack as it was; its first result as
// bytes, or an error text.
std::string eval(LuaState state, const std::string& code) {
  // Remembering the height lets the pop below restore the stack on each path: a failed load, a
  // failed call and a success leave one value above it.
  int base = lua::gettop(state);
  int status = lua::loadstring(state, code);
  // Asking for exactly one result makes Lua pad a chunk that returns nothing with nil and cut off
  // further results, so there is a value to read at -1. A chunk that failed to load is not called;
  // its message is already on top.
  if (status == 0) status = lua::pcall(state, 0, 1, 0);
  std::string result = lua::isstring(state, -1) ? tobytestring(state, -1) : lua_value_type_name(lua::type(state, -1));
  lua::pop(state, lua::gettop(state) - base);
  return status == 0 ? result : "error: " + result;
}

// Returns a borrowed pointer, valid only as long as the outcome passed in. ADD_FAILURE does not
// end the test, so callers must assert that the result is not null before they use it.
LuaState prepared(ScriptOutcome<OwnedLuaState>& setup) {
  if (auto* failure = std::get_if<FailurePair>(&setup)) {
    ADD_FAILURE() << "set-up failed: " << failure->message;
    return nullptr;
  }
  return std::get<OwnedLuaState>(setup).get();
}

class InstanceSetupTest : public testing::ScriptTestFixture {
 protected:
  ScriptOutcome<OwnedLuaState> setup(const std::string& script, ScriptRequestKind kind = ScriptRequestKind::PROCESS) {
    write_script("scripts/s.lua", script);
    // The path is passed as written here, and the same text comes back in the failure messages and
    // timing labels.
    return setup_lua_instance_api(kind, "scripts/s.lua", ref_);
  }
};

const std::vector<std::string> kCommon = {
    "raw_make_href",
    "get_inventory_counts",
    "get_status_info",
    "fromjson",
    "tojson",
    "lanternhopcore_decode_uri_query",
    "lanternhop_md5",
    "lanternhop_list_ascension_logs",
    "simplexmldata_to_table",
    "get_fallback_choicespoilers",
    "get_pulverize_groups",
    "get_current_lanternhop_version",
    "get_latest_lanternhop_version",
    "get_shutdown_secret_key",
    "get_slow_http_setting",
    "lanternhop_log_time_interval",
    "lanternhop_can_read_state",
    "lanternhop_is_listening_publicly",
    "list_custom_autoload_script_files",
    "block_lua_scripting",
    "parse_request_param_string",
};

TEST_F(InstanceSetupTest, EachKindOffersTheCommonFunctionsAndItsOwn) {
  struct Case {
    ScriptRequestKind kind;
    std::vector<std::string> own;
    // Written out by hand rather than computed, so an entry lost from or doubled in either list is
    // noticed: 21 common names and 7 of its own make 28 for BROWSERREQUEST.
    std::size_t count;
    const char* absent;  // a function of another kind
  };
  const Case cases[] = {
      {ScriptRequestKind::BROWSERREQUEST,
       {"set_state", "get_state", "reset_fight_state", "get_api_itemid_info", "lanternhopcore_enumerate_state",
        "lanternhopcore_async_submit_page", "lanternhopcore_splituri"},
       28,
       "get_chat_state"},
      {ScriptRequestKind::CHAT,
       {"lanternhopcore_async_submit_page", "get_character_name", "get_player_id", "set_chat_state", "get_chat_state"},
       26,
       "get_state"},
      {ScriptRequestKind::PROCESS,
       {"set_state", "get_state", "reset_fight_state", "get_api_itemid_info"},
       25,
       "lanternhopcore_async_submit_page"},
      {ScriptRequestKind::BOTSCRIPT,
       {"get_api_itemid_info", "lanternhopcore_enumerate_state", "lanternhopcore_async_submit_page",
        "lanternhopcore_sleep"},
       25,
       "lanternhopcore_splituri"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(script_request_kind_name(c.kind));
    auto outcome = setup("return function() end", c.kind);
    LuaState state = prepared(outcome);
    ASSERT_NE(state, nullptr);
    // Program functions are the only userdata among the globals.
    std::string listed = eval(state,
                              "local names = {} for k, v in pairs(_G) do if type(v) == 'userdata' then "
                              "names[#names + 1] = k end end table.sort(names) return table.concat(names, ' ')");
    std::vector<std::string> expected = kCommon;
    expected.insert(expected.end(), c.own.begin(), c.own.end());
    // pairs walks a table in no defined order, so the Lua side sorts its names and this side must
    // sort too before the joined texts can be compared.
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(expected.size(), c.count);
    std::string joined;
    for (const std::string& name : expected) joined += (joined.empty() ? "" : " ") + name;
    EXPECT_EQ(listed, joined);
    EXPECT_EQ(eval(state, std::string("return type(") + c.absent + ")"), "nil");
  }
}

// The set-up keeps a handler at index 1, runs the main chunk above it, then takes whatever is on
// top as the function to store. With 'extra' and a function returned, the function is taken and
// 'extra' stays at index 2, so the height is 2. With no result the handler itself is on top and is
// taken, which leaves height 0.
TEST_F(InstanceSetupTest, TheLastResultOfTheMainChunkIsStoredAndTheOthersStayAboveTheHandler) {
  struct Case {
    const char* why;
    std::string script;
    int top;             // stack height after the set-up
    std::string stored;  // what calling the stored function with "e" gives
  };
  const Case cases[] = {
      {"one function: only the handler is left", "return function(r) return 'fn:' .. r end", 1, "fn:e"},
      {"two values: the first stays on the stack", "return 'extra', function(r) return 'second:' .. r end", 2,
       "second:e"},
      {"nothing: the handler itself is stored and the stack is empty", "local x = 1", 0, "e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto outcome = setup(c.script);
    LuaState state = prepared(outcome);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(lua::gettop(state), c.top);
    if (c.top >= 1) {
      EXPECT_EQ(lua::type(state, 1), LuaValueType::TFUNCTION) << "the handler at index 1";
    }
    // For the chunk without results this calls the stored handler, whose first result for 'e' is
    // 'e' again; eval drops anything it returns after that.
    EXPECT_EQ(eval(state, std::string("return ") + kStoredFunctionGlobal + "('e')"), c.stored);
  }
}

// Status 3 is Lua's code for a syntax error. The handler runs only for errors raised during a
// protected call, so a failed load has an empty traceback; the height of 2 in the console line is
// the handler plus the message.
TEST_F(InstanceSetupTest, AScriptThatDoesNotCompileGivesCodeThreeAndNoTraceback) {
  ConsoleCapture console;
  auto outcome = setup("x = = 1\nreturn function() end");
  ASSERT_TRUE(std::holds_alternative<FailurePair>(outcome));
  // The script's own text serves as the chunk name, which Lua shortens to the first line and three
  // dots because more lines follow.
  const std::string lua_message = "[string \"x = = 1...\"]:1: unexpected symbol near '='";
  EXPECT_EQ(std::get<FailurePair>(outcome), (FailurePair{"error 3 loading code (scripts/s.lua):\n" + lua_message, ""}));
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{"luaload error!", "luaload error, top = 2", "luaload error: " + lua_message}));
  EXPECT_EQ(testing::drain_timing_labels(ref_), std::vector<std::string>{"setup lua: scripts/s.lua"})
      << "the main chunk never ran";
}

TEST_F(InstanceSetupTest, AFailingMainChunkGivesItsMessageAndTraceback) {
  ConsoleCapture console;
  auto outcome = setup("local function boom()\n  error('bad start')\nend\nboom()\nreturn function() end");
  ASSERT_TRUE(std::holds_alternative<FailurePair>(outcome));
  const FailurePair& failure = std::get<FailurePair>(outcome);
  const std::string lua_message = "[string \"local function boom()...\"]:2: bad start";
  EXPECT_EQ(failure.message, "error running loading code (scripts/s.lua):\n" + lua_message);
  // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
  // The traceback brings its own leading newline.
  EXPECT_EQ(failure.traceback.rfind("\nstack traceback:", 0), 0u) << failure.traceback;
  EXPECT_NE(failure.traceback.find("in function 'boom'"), std::string::npos) << failure.traceback;
  // The traceback spans several lines yet is expected as a single entry, so an entry stands for
  // one printed message, not for one line of text.
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{"lualoadcall error!", "lualoadcall error, top = 2",
                                      "lualoadcall error: " + lua_message, "traceback: " + failure.traceback}));
  // The second label belongs to running the main chunk, so it is present here although the chunk
  // failed, and is missing when the script does not compile.
  EXPECT_EQ(testing::drain_timing_labels(ref_),
            (std::vector<std::string>{"setup lua: scripts/s.lua", "do lua loading code: scripts/s.lua"}));
}

TEST_F(InstanceSetupTest, AnUnreadableScriptLeavesTheSetUpAsAnError) {
  ConsoleCapture console;
  // The setup helper would create the script, so the function is called directly with no file
  // written. An unreadable file is thrown as an exception, unlike script errors, which come back
  // as a FailurePair.
  std::string error = error_of([&] { setup_lua_instance_api(ScriptRequestKind::PROCESS, "scripts/s.lua", ref_); });
  EXPECT_EQ(error.rfind("open scripts/s.lua", 0), 0u) << error;
}

TEST_F(InstanceSetupTest, AMainChunkThatRaisesAValueThatIsNoTextGivesAFailurePair) {
  ConsoleCapture console;
  // The error value is a table, so a message exists only if __tostring is asked for it; the
  // traceback must still be collected.
  auto outcome = setup("error(setmetatable({}, {__tostring = function() return 'no start today' end}))");
  ASSERT_TRUE(std::holds_alternative<FailurePair>(outcome));
  const FailurePair& failure = std::get<FailurePair>(outcome);
  EXPECT_EQ(failure.message, "error running loading code (scripts/s.lua):\nno start today");
  EXPECT_EQ(failure.traceback.rfind("\nstack traceback:", 0), 0u) << failure.traceback;
  EXPECT_TRUE(console.contains("lualoadcall error: no start today"));
}

TEST_F(InstanceSetupTest, AScriptIsCompiledWholeWhateverZeroBytesItHolds) {
  // The s suffix keeps the full length of the literal. As a plain C string it would end at the
  // zero byte and the script would be cut before it reached the disk.
  auto outcome = setup("return function() return 'be\0fore' end"s);
  LuaState state = prepared(outcome);
  ASSERT_NE(state, nullptr);
  // The length 7 is given for the same reason: two letters, the zero byte and four letters.
  EXPECT_EQ(eval(state, std::string("return ") + kStoredFunctionGlobal + "()"), std::string("be\0fore", 7));

  // What follows a stray zero byte is not silently dropped: the script is no Lua.
  ConsoleCapture console;
  auto stray = setup("return function() return 'before' end\0 not Lua at all"s);
  ASSERT_TRUE(std::holds_alternative<FailurePair>(stray));
  EXPECT_EQ(std::get<FailurePair>(stray).message.rfind("error 3 loading code (scripts/s.lua):\n", 0), 0u)
      << std::get<FailurePair>(stray).message;
}

TEST_F(InstanceSetupTest, AMainChunkThatRunsOutOfMemoryGivesAFailurePair) {
  ConsoleCapture console;
  // Lua does not call the message handler when an allocation fails, so this failure takes the same
  // path as other run errors but has a message only.
  auto outcome = setup(testing::beyond_memory_allowance() + "\nreturn function() end");
  const std::string message = "the script ran out of memory (a script may hold 256 MiB)";
  ASSERT_TRUE(std::holds_alternative<FailurePair>(outcome));
  EXPECT_EQ(std::get<FailurePair>(outcome), (FailurePair{"error running loading code (scripts/s.lua):\n" + message, ""}))
      << "no handler ran, so there is no traceback to give";
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"lualoadcall error!", "lualoadcall error, top = 2",
                                                        "lualoadcall error: " + message}));
}

TEST_F(InstanceSetupTest, AUtf8ScriptIsCompiledAsWritten) {
  // Characters beyond Latin-1 must survive: the script is not decoded into texts.
  auto outcome = setup("return function() return '\xE2\x82\xAC\xC3\xA9' end");
  LuaState state = prepared(outcome);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(eval(state, std::string("return ") + kStoredFunctionGlobal + "()"), "\xE2\x82\xAC\xC3\xA9");
}

}  // namespace
}  // namespace lanternhop
