// A script's output reaches the console through its writer: masked, a line at a
// time, whichever Lua function wrote it and whichever kind of state ran it.
#include "scripting/script_console.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/console_log.h"
#include "foundation/known_secrets.h"
#include "foundation/log_value_cut.h"
#include "scripting/batch_lua_state.h"
#include "scripting/instance_setup.h"
#include "script_test_fixture.h"
#include "support/console_capture.h"
#include "support/lua_test_state.h"
#include "support/manual_clock.h"

namespace lanternhop {
namespace {

using testing::ConsoleCapture;
using testing::LuaTestState;

// Any eight characters in a row of this value include a digit, so no such piece can turn up by
// chance in the filler of a's and b's used further down.
const std::string kPwd = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

class ScriptConsoleTest : public ::testing::Test {
 protected:
  // Without this call the state's print and io functions would bypass the console, and the
  // captures below would have nothing to compare.
  ScriptConsoleTest() { route_script_output_to_console(lua_.get()); }

  LuaTestState lua_;
};

// The shapes in which a script has put the session's pwd on the console.
TEST_F(ScriptConsoleTest, WhatAScriptPrintsIsMaskedInEveryShape) {
  // The line "the hash is ..." has no telling name beside the value, so only this registration can
  // hide it. The cases with abc work the other way round: the value is unknown and the name pwd in
  // front of it gives it away.
  remember_secret_value(kPwd);
  struct Case {
    std::string printed;
    std::string line;
  } cases[] = {
      {"print: /x.php?pwd=" + kPwd, "print: /x.php?pwd=********"},
      {"next=inventory.php%3Fpwd%3D" + kPwd, "next=inventory.php%3Fpwd%3D********"},
      {"/x.php#pwd=abc", "/x.php#pwd=********"},
      {"(pwd=abc) {pwd=abc} a|pwd=abc,pwd=abc", "(pwd=********) {pwd=********} a|pwd=********,pwd=********"},
      {R"("{\"pwd\":\"abc\"}")", R"("{\"pwd\":\"********\"}")"},
      {"{\"pwd\":\n\"abc\"}", "{\"pwd\":\n\"********\"}"},
      {"<input type=hidden name=pwd value=abc>", "<input type=hidden name=pwd value=********>"},
      {"<input name=\"pwd\" value=\"abc\">", "<input name=\"pwd\" value=\"********\">"},
      {"the hash is " + kPwd + ".", "the hash is ********."},
  };
  ConsoleCapture console;
  // Long brackets of level two pass quotes and backslashes to print unchanged, so a case needs no
  // second layer of Lua escapes.
  for (const Case& c : cases) lua_.run("print([==[" + c.printed + "]==])");
  std::vector<std::string> expected;
  // The case with a line feed inside the JSON comes out as two console lines, so nine cases give
  // ten expected lines. Its value is masked although the name stands on the line before.
  for (const Case& c : cases) {
    std::stringstream lines(c.line);
    for (std::string line; std::getline(lines, line);) expected.push_back(line);
  }
  EXPECT_EQ(console.lines(), expected);
}

TEST_F(ScriptConsoleTest, WhatAScriptWritesToAStandardStreamGoesToThatStream) {
  ConsoleCapture console;
  // Five arguments of different types check that print joins with tabs and turns each into text as
  // tostring does, __tostring included.
  lua_.run("print('a', 1, nil, true, setmetatable({}, {__tostring = function() return 'T' end}))");
  // Two writes make one line. 1/3 comes out with 14 significant digits, which is Lua 5.1's own
  // number format.
  lua_.run("io.write('io.write ', 2.5, ' ') io.write(1/3, '\\n')");
  // Both streams are now left with an unfinished line, "stdout" on one and "third " on the other.
  // They must wait separately, or the endings written next would join the wrong text.
  lua_.run("io.stdout:write('stdout') io.stderr:write('stderr\\nsecond line\\nthird ')");
  lua_.run("io.output():write(' line\\n')");
  lua_.run("print()");
  // The default output is moved to stderr to finish "third ", then put back, because the io.write
  // calls that follow are expected on standard output.
  lua_.run("io.output(io.stderr) io.write('line\\n') io.output(io.stdout)");
  EXPECT_EQ(lua_.view("io.write('x\\n')"), "true") << "what Lua 5.1's io.write gives";
  EXPECT_EQ(lua_.view("pcall(io.write, {})"), "false, \"bad argument #1 to 'write' (string expected, got table)\"");
  EXPECT_EQ(lua_.view("pcall(print, setmetatable({}, {__tostring = function() return 1 end}))"),
            "false, \"'tostring' must return a string to 'print'\"");
  // The two calls that failed under pcall add no line here: a bad argument is reported before
  // anything is written.
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{"a\t1\tnil\ttrue\tT", "io.write 2.5 0.33333333333333", "stdout line", "", "x"}));
  EXPECT_EQ(console.error_lines(), (std::vector<std::string>{"stderr", "second line", "third line"}));
}

TEST_F(ScriptConsoleTest, EachLineOfAWriteIsALineOfTheConsole) {
  const std::string longLine(20000, 'x');
  struct Case {
    std::string code;
    std::vector<std::string> lines;
    const char* why;
  } cases[] = {
      {"io.write('a\\nb\\n\\nc\\n')", {"a", "b", "", "c"}, "each line of one write, an empty one too"},
      {"print('a\\nb', 'c')", {"a", "b\tc"}, "each line of one print"},
      {"io.write('par') io.write('t\\nwhole\\nhal') io.write('f\\n')", {"part", "whole", "half"},
       "a line written in parts is one line"},
      {"io.write('before\\n', string.rep('x', 20000), '\\nafter\\n')",
       {"before", longLine.substr(0, kLogLineLimit) + "...[cut: 20000 bytes]", "after"},
       "a line past the bound is cut alone"},
  };
  for (const Case& c : cases) {
    // A capture for each case keeps the lines of one case out of the comparison of the next.
    ConsoleCapture console;
    lua_.run(c.code);
    EXPECT_EQ(console.lines(), c.lines) << c.why;
  }
}

// Whatever the pieces, a line is masked and cut as one write of it is: one line of
// at most the bound, the mark, and no piece of a secret.
TEST_F(ScriptConsoleTest, ALineWrittenInPiecesIsShownAsOneWriteOfIt) {
  remember_secret_value(kPwd);
  // 40 000 bytes: filler, then the pwd at `at` under a name that is no secret's,
  // so that only its being known hides it, then more filler.
  auto line_with_pwd_at = [](std::size_t at, const std::string& before = "") {
    // The filler is shortened by what precedes it and by the six bytes of "&hash=", so the pwd
    // starts exactly at `at`. For 16995 with nothing before, 16989 a's come first and the pwd
    // fills 16995 to 17026; pieces of 1000 split it after five characters. `at` must be at least
    // before.size() + 6, or the unsigned subtraction wraps.
    std::string line = before + std::string(at - before.size() - 6, 'a') + "&hash=" + kPwd + "&which=1&";
    return line + std::string(40000 - line.size(), 'b');
  };
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "/x.php?pwd=" + kPwd + " ";
  struct Case {
    const char* why;
    std::string line;
    std::size_t piece;
    std::string end;  // what ends the line
  };
  const Case cases[] = {
      {"the pwd across two pieces past the bound", line_with_pwd_at(16995), 1000, "io.write('\\n')"},
      {"the same, ended by a flush", line_with_pwd_at(16995), 1000, "io.stdout:flush()"},
      {"a byte at a time", line_with_pwd_at(16995), 1, "io.write('\\n')"},
      {"the pwd across two pieces before the bound", line_with_pwd_at(9995), 1000, "io.write('\\n')"},
      {"the pwd across the end of what is kept of the line, twenty masked ones before it",
       line_with_pwd_at(kLogLineHeadLimit - 10, twenty), 1000, "io.write('\\n')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The line is handed over as a global, so both ways of writing it use the very same bytes
    // without quoting 40 000 of them in source text.
    lua::pushbytes(lua_.get(), c.line);
    lua::setglobal(lua_.get(), "line");
    ConsoleCapture once;
    lua_.run("io.write(line, '\\n')");
    ConsoleCapture pieces;
    // With pieces of 1000 this makes 40 writes, with pieces of 1 it makes 40 000. The upper index
    // is inclusive, hence the piece size less one.
    lua_.run("for i = 1, #line, " + std::to_string(c.piece) + " do io.write(line:sub(i, i + " +
             std::to_string(c.piece - 1) + ")) end " + c.end);
    ASSERT_EQ(pieces.lines().size(), 1u);
    const std::string shown = pieces.lines()[0];
    EXPECT_EQ(once.lines(), pieces.lines());
    EXPECT_LE(shown.size(), kLogLineLimit + std::string("...[cut: 40000 bytes]").size());
    EXPECT_TRUE(shown.ends_with("...[cut: 40000 bytes]")) << shown.substr(shown.size() - 40);
    // Looking for the whole pwd would miss a half left standing before the cut, so the 25 windows
    // of eight bytes are looked for one by one.
    for (std::size_t at = 0; at + 8 <= kPwd.size(); ++at)
      EXPECT_EQ(shown.find(kPwd.substr(at, 8)), std::string::npos) << "a piece of the pwd from " << at;
  }
}

TEST_F(ScriptConsoleTest, AScriptsLinesAreNeverHeldBackAsTheProgramsRepeatedOnesAre) {
  ConsoleCapture console;
  // The clock stands still unless moved, so all that follows falls into one window with room for
  // two repeats.
  set_console_repeats(std::make_shared<testing::ManualClock>(Time{} + std::chrono::hours(1000)),
                      RepeatLimits{.linesPerWindow = 2});
  lua_.run("for i = 1, 30 do print('row ' .. i) end");
  // These five differ just in their number and count as repeats of one message, so two are shown.
  // The thirty rows before and the three error lines after exceed the same limit and still appear
  // in full.
  for (int i = 0; i < 5; ++i) log_warning("Retrying the page for the " + std::to_string(i) + ". time");
  lua_.run("io.stderr:write('error 1\\nerror 2\\nerror 3\\n')");
  std::vector<std::string> expected;
  for (int i = 1; i <= 30; ++i) expected.push_back("row " + std::to_string(i));
  expected.insert(expected.end(), {"WARNING: Retrying the page for the 0. time", "WARNING: Retrying the page for the 1. time"});
  EXPECT_EQ(console.lines(), expected);
  EXPECT_EQ(console.error_lines(), (std::vector<std::string>{"error 1", "error 2", "error 3"}));
}

TEST_F(ScriptConsoleTest, AFlushWritesTheWaitingPartOfALineAtOnce) {
  ConsoleCapture console;
  // Both calls give true as Lua's own do, and the text shows up as a line of its own although no
  // line feed was written.
  EXPECT_EQ(lua_.view("io.write('waiting...'), io.stdout:flush()"), "true, true");
  EXPECT_EQ(console.lines(), std::vector<std::string>{"waiting..."});
  lua_.run("io.stderr:write('half') io.stderr:flush() io.write('after') io.flush() io.flush()");
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"waiting...", "after"})) << "a flush with nothing waiting writes nothing";
  EXPECT_EQ(console.error_lines(), std::vector<std::string>{"half"});
}

TEST_F(ScriptConsoleTest, WritesToFilesAndTextLeftWithoutALineFeedAreKept) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "out.txt").string();
  ConsoleCapture console;
  // A real file must still work through the replaced functions, by its own methods and as the
  // default output.
  lua_.run("local f = io.open([[" + path + "]], 'w') f:write('to the file ', 7) f:flush() io.output(f) io.write(' too')"
           " io.flush() f:close()");
  // The default output is still the file just closed, so it has to be set back before io.write can
  // be used again.
  lua_.run("io.output(io.stdout) io.write('unfinished') io.stderr:write('unfinished error')");
  std::ifstream file(path);
  std::stringstream written;
  written << file.rdbuf();
  EXPECT_EQ(written.str(), "to the file 7 too");
  EXPECT_TRUE(console.lines().empty());
  EXPECT_TRUE(console.error_lines().empty());
  // Closing is what releases the two unfinished texts; until then both streams were checked to be
  // empty.
  lua_.close();
  EXPECT_EQ(console.lines(), std::vector<std::string>{"unfinished"}) << "written when the state closes";
  EXPECT_EQ(console.error_lines(), std::vector<std::string>{"unfinished error"});
}

class ScriptConsoleStatesTest : public testing::ScriptTestFixture {};

TEST_F(ScriptConsoleStatesTest, RequestAndBatchStatesPrintThroughTheConsole) {
  ConsoleCapture console;
  // The print stands in the main chunk, so setting the state up is enough to run it. The returned
  // function is what set-up takes as the request function.
  write_script("scripts/s.lua", "print('request state: /x.php?pwd=abc') return function() end");
  ScriptOutcome<OwnedLuaState> setup = setup_lua_instance_api(ScriptRequestKind::PROCESS, "scripts/s.lua", ref_);
  ASSERT_TRUE(std::holds_alternative<OwnedLuaState>(setup));
  BatchLuaState batch;
  lua::loadstring(batch.get(), "io.stderr:write('batch state: /x.php?pwd=abc\\n')");
  ASSERT_EQ(lua::pcall(batch.get(), 0, 0, 0), 0);
  EXPECT_TRUE(console.contains("request state: /x.php?pwd=********"));
  EXPECT_EQ(console.error_lines(), std::vector<std::string>{"batch state: /x.php?pwd=********"});
}

}  // namespace
}  // namespace lanternhop
