/*
 * Calls the general script functions from Lua and compares what a script would see, written out as
 * text. The fixture binds them all to one script context, and tests that need a second session
 * copy that context or share its globalRefs and bind a fresh Lua state to it. Results therefore
 * depend on which parts of a context are shared and which are copied. The timed calls are also
 * checked through the labels they leave in the timing log, which grows over a test.
 */
#include "scripting/common_functions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/text_logs.h"
#include "scripting/page_submission.h"
#include "support/console_capture.h"
#include "support/lua_test_state.h"
#include "support/processor_double.h"
#include "support/temp_dir.h"
#include "support/timing_lines.h"

namespace lanternhop {
namespace {

using testing::ConsoleCapture;
using testing::LuaTestState;
using testing::ProcessorDouble;
using testing::TempDir;

// A Lua state with every function of this file bound to a script context whose
// timing log is open.
class CommonFunctionsTest : public ::testing::Test {
 protected:
  // The log has to be open before a test makes a timed call, since the labels are read back from
  // it. Its folder, logs_, is declared first and so outlives the context and the Lua state.
  CommonFunctionsTest() {
    open_text_logs(ref_.globalRefs, logs_.path());
    bind(lua_, ref_);
  }

  // Static and given its state and context, so that a test can bind a second session in the same
  // way as the fixture's own.
  static void bind(LuaTestState& lua, const RefType& ref) {
    const std::pair<const char*, int (*)(const RefType&, LuaState)> functions[] = {
        {"get_inventory_counts", get_inventory_counts},
        {"get_status_info", get_status_info},
        {"lanternhop_md5", lanternhop_md5},
        {"get_current_lanternhop_version", get_current_lanternhop_version},
        {"get_shutdown_secret_key", get_shutdown_secret_key},
        {"get_slow_http_setting", get_slow_http_setting},
        {"lanternhop_log_time_interval", lanternhop_log_time_interval},
        {"lanternhop_can_read_state", lanternhop_can_read_state},
        {"lanternhop_is_listening_publicly", lanternhop_is_listening_publicly},
        {"list_custom_autoload_script_files", list_custom_autoload_script_files},
        {"block_lua_scripting", block_lua_scripting},
        {"lanternhopcore_async_submit_page", lanternhopcore_async_submit_page},
    };
    for (const auto& [name, function] : functions) lua.register_function(name, function, ref);
  }

  TempDir logs_;
  ProcessorDouble processor_;
  RefType ref_ = make_script_context(processor_);
  LuaTestState lua_;
};

TEST_F(CommonFunctionsTest, Md5DigestsTheStringsBytes) {
  struct Case {
    const char* why;
    std::string call;
    std::string seen;
  };
  // Lua's \233 is a decimal escape for the single byte E9; as UTF-8 it would be two bytes and give
  // another digest. In a\0b the digest covers three bytes, where a C string would end after the
  // first.
  const Case cases[] = {
      {"the standard digest of abc", "lanternhop_md5('abc')", "\"900150983cd24fb0d6963f7d28e17f72\""},
      {"a number is digested as its text", "lanternhop_md5(12)", "\"c20ad4d76fe97759aa27a0c99bff6710\""},
      {"a byte above 127 is digested as that one byte", "lanternhop_md5('\\233')",
       "\"3406877694691ddd1dfb0aca54681407\""},
      {"a zero byte is part of the string", "lanternhop_md5('a\\0b')", "\"70350f6027bce3713f6b76473084309b\""},
      {"no argument", "lanternhop_md5()", "error: Hostside exception in lanternhop_md5: Lua error: Wrong parameter 1"},
  };
  ConsoleCapture console;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(lua_.view(c.call), c.seen);
  }
}

TEST_F(CommonFunctionsTest, ATimedCallGivesEveryResultAndWritesOneTimingLine) {
  // The nil in the middle must survive: results are passed on by their count, not up to the first
  // nil.
  EXPECT_EQ(lua_.view("lanternhop_log_time_interval('x', function() return 1, nil, 'three' end)"), "1, nil, \"three\"");
  EXPECT_EQ(testing::drain_timing_labels(ref_), std::vector<std::string>{"lua:x"});
}

TEST_F(CommonFunctionsTest, TimedCallsInOddShapes) {
  struct Case {
    const char* why;
    std::string call;
    std::string seen;
    std::vector<std::string> timed;
  };
  // Labels get the prefix lua:, with one more colon in front for the nested call. The inner call
  // ends first, so its line comes before the outer one. In the case with label z, the error
  // function is merely a value handed back, and select(2, ...) skips it to leave 'g'. Calls
  // refused for a bad label or a missing function write no line, while a function that raises is
  // still timed.
  const Case cases[] = {
      {"f's error becomes a Lua error with its text, and is timed",
       "lanternhop_log_time_interval('y', function() error('no', 0) end)",
       "error: Hostside exception in lanternhop_log_time_interval: Lua error: no",
       {"lua:y"}},
      {"the topmost argument is the one called; the value below it is given back first",
       "select(2, lanternhop_log_time_interval('z', error, function() return 'g' end))",
       "\"g\"",
       {"lua:z"}},
      {"a number as label", "lanternhop_log_time_interval(5, function() return true end)", "true", {"lua:5"}},
      {"a nested timed call sits one level deeper",
       "lanternhop_log_time_interval('outer', function() return lanternhop_log_time_interval('inner', "
       "function() return 'in' end) end)",
       "\"in\"",
       {":lua:inner", "lua:outer"}},
      {"no function",
       "lanternhop_log_time_interval('w')",
       "error: Hostside exception in lanternhop_log_time_interval: Lua error: Wrong parameter 2",
       {}},
      {"a label that is no text",
       "lanternhop_log_time_interval({}, function() end)",
       "error: Hostside exception in lanternhop_log_time_interval (bad argument #1 to 'tostring' (string expected))",
       {}},
      {"an error value that is no text",
       "lanternhop_log_time_interval('v', function() error({}) end)",
       "error: Hostside exception in lanternhop_log_time_interval: Lua error: (error object is a table value)",
       {"lua:v"}},
  };
  ConsoleCapture console;
  // Draining gives all labels since the log was opened, not just the new ones. This count marks
  // where the current case's labels begin.
  std::size_t timed_before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(lua_.view(c.call), c.seen);
    std::vector<std::string> timed = testing::drain_timing_labels(ref_);
    EXPECT_EQ(std::vector<std::string>(timed.begin() + static_cast<std::ptrdiff_t>(timed_before), timed.end()),
              c.timed);
    timed_before = timed.size();
    // The depth must return to 0 even after an error; otherwise the labels of later cases would
    // carry extra colons.
    EXPECT_EQ(refTimingDepth(ref_).get(), 0);
  }
}

TEST_F(CommonFunctionsTest, ProgramFactsComeFromTheContext) {
  // A copy of the context: the plain fields changed below belong to the copy alone.
  RefType other = ref_;
  other.globalRefs.secretKey = "0123abcd";
  // This set() goes through a cell that the copy shares with ref_, so the fixture's own session
  // sees true as well.
  other.globalRefs.useSlowHttp.set(true);
  other.globalRefs.environmentSettings.listenPublic = true;
  other.canReadState = false;
  LuaTestState lua;
  bind(lua, other);
  EXPECT_EQ(lua.view("get_current_lanternhop_version(), get_shutdown_secret_key(), get_slow_http_setting(), "
                     "lanternhop_is_listening_publicly(), lanternhop_can_read_state()"),
            "\"3.49-dev\", \"0123abcd\", true, true, false");
  EXPECT_EQ(lua_.view("get_slow_http_setting(), lanternhop_is_listening_publicly(), lanternhop_can_read_state()"),
            "true, false, true")
      << "the slow-HTTP cell is one for the process; the rest belongs to each context";
}

TEST_F(CommonFunctionsTest, StatusAndInventoryComeFromTheCurrentStatus) {
  // The keys are item ids and the values are counts, both as Lua numbers; the player id below
  // stays text.
  EXPECT_EQ(lua_.view("get_inventory_counts()"), "{1=3,25=7}");
  EXPECT_EQ(lua_.view("get_status_info().name, get_status_info().playerid"), "\"Testchar\", \"1234567\"");
}

TEST_F(CommonFunctionsTest, BlockingScriptingBlocksPageLoadsInEverySession) {
  EXPECT_EQ(lua_.view("block_lua_scripting()"), "(nothing)");
  ProcessorDouble other_processor;
  RefType other_session = testing::make_script_context(other_processor);
  // Sharing globalRefs is what carries the block over. The second session has its own processor
  // and Lua state, and never called block_lua_scripting itself.
  other_session.globalRefs = ref_.globalRefs;
  LuaTestState other;
  bind(other, other_session);
  // Submitting returns a function, and the trailing () calls it for the outcome. select(2, ...)
  // drops the first result, so the view starts at the second.
  EXPECT_EQ(other.view("select(2, lanternhopcore_async_submit_page('GET', '/main.php')())"),
            "\"/lanternhop-page-loading-blocked\"");
  // The blocked load never reached the processor, so it was stopped before a request was made.
  EXPECT_TRUE(other_processor.requests().empty());
}

TEST_F(CommonFunctionsTest, AutoloadScriptsAreTheLuaFilesOfTheirFolder) {
  TempDir work;
  // The script folder is looked up relative to the working directory. This is declared after work
  // and so ends first, leaving the folder before it is removed.
  testing::ScopedWorkingDirectory in_work(work.path());
  ConsoleCapture console;
  EXPECT_EQ(lua_.view("list_custom_autoload_script_files()")
                .rfind("error: Hostside exception in "
                       "list_custom_autoload_script_files: ",
                       0),
            0u)
      << "a missing folder is an error";
  // An empty folder gives an empty table, unlike the missing one above.
  std::filesystem::create_directories("scripts/custom-autoload");
  EXPECT_EQ(lua_.view("list_custom_autoload_script_files()"), "{}");
  // Just b.lua qualifies: a.lua.txt has .lua in the middle of its name, and c.LUA differs in case.
  // The path given back starts below scripts, not at the working directory.
  for (const char* name : {"a.lua.txt", "b.lua", "c.LUA"})
    std::ofstream("scripts/custom-autoload/" + std::string(name));
  EXPECT_EQ(lua_.view("list_custom_autoload_script_files()"), "{1=\"custom-autoload/b.lua\"}");
}

}  // namespace
}  // namespace lanternhop
