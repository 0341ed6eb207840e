// A script's output reaches the console through its writer: masked, a line at a
// time, whichever Lua function wrote it and whichever kind of state ran it.
#include "scripting/script_console.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/known_secrets.h"
#include "scripting/batch_lua_state.h"
#include "scripting/instance_setup.h"
#include "script_test_fixture.h"
#include "support/console_capture.h"
#include "support/lua_test_state.h"

namespace lanternhop {
namespace {

using testing::ConsoleCapture;
using testing::LuaTestState;

const std::string kPwd = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

class ScriptConsoleTest : public ::testing::Test {
 protected:
  ScriptConsoleTest() { route_script_output_to_console(lua_.get()); }

  LuaTestState lua_;
};

// The shapes in which a script has put the session's pwd on the console.
TEST_F(ScriptConsoleTest, WhatAScriptPrintsIsMaskedInEveryShape) {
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
  for (const Case& c : cases) lua_.run("print([==[" + c.printed + "]==])");
  std::vector<std::string> expected;
  for (const Case& c : cases) expected.push_back(c.line);
  EXPECT_EQ(console.lines(), expected);
}

TEST_F(ScriptConsoleTest, EveryWriteToTheStandardStreamsIsALineOfTheConsole) {
  ConsoleCapture console;
  lua_.run("print('a', 1, nil, true, setmetatable({}, {__tostring = function() return 'T' end}))");
  lua_.run("io.write('io.write ', 2.5, ' ') io.write(1/3, '\\n')");
  lua_.run("io.stdout:write('stdout') io.stderr:write(' and stderr\\nsecond line\\nthird ')");
  lua_.run("io.output():write('line\\n')");
  lua_.run("print()");
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"a\t1\tnil\ttrue\tT", "io.write 2.5 0.33333333333333",
                                                       "stdout and stderr\nsecond line", "third line", ""}));
  EXPECT_EQ(lua_.view("io.write('x\\n')"), "true") << "what Lua 5.1's io.write gives";
  EXPECT_EQ(lua_.view("pcall(io.write, {})"), "false, \"bad argument #1 to 'write' (string expected, got table)\"");
  EXPECT_EQ(lua_.view("pcall(print, setmetatable({}, {__tostring = function() return 1 end}))"),
            "false, \"'tostring' must return a string to 'print'\"");
}

TEST_F(ScriptConsoleTest, WritesToFilesAndTextLeftWithoutALineFeedAreKept) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "out.txt").string();
  ConsoleCapture console;
  lua_.run("local f = io.open([[" + path + "]], 'w') f:write('to the file ', 7) io.output(f) io.write(' too') f:close()");
  lua_.run("io.output(io.stdout) io.write('unfinished')");
  std::ifstream file(path);
  std::stringstream written;
  written << file.rdbuf();
  EXPECT_EQ(written.str(), "to the file 7 too");
  EXPECT_TRUE(console.lines().empty());
  lua_.close();
  EXPECT_EQ(console.lines(), std::vector<std::string>{"unfinished"}) << "written when the state closes";
}

class ScriptConsoleStatesTest : public testing::ScriptTestFixture {};

TEST_F(ScriptConsoleStatesTest, RequestAndBatchStatesPrintThroughTheConsole) {
  ConsoleCapture console;
  write_script("scripts/s.lua", "print('request state: /x.php?pwd=abc') return function() end");
  ScriptOutcome<OwnedLuaState> setup = setup_lua_instance_api(ScriptRequestKind::PROCESS, "scripts/s.lua", ref_);
  ASSERT_TRUE(std::holds_alternative<OwnedLuaState>(setup));
  BatchLuaState batch;
  lua::loadstring(batch.get(), "io.stderr:write('batch state: /x.php?pwd=abc\\n')");
  ASSERT_EQ(lua::pcall(batch.get(), 0, 0, 0), 0);
  EXPECT_TRUE(console.contains("request state: /x.php?pwd=********"));
  EXPECT_TRUE(console.contains("batch state: /x.php?pwd=********"));
}

}  // namespace
}  // namespace lanternhop
