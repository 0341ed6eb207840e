/*
 * Runs data file scripts, each in a Lua state of its own, and checks the three things a run leaves
 * behind: the console lines, the error thrown to the caller, and the number of live function
 * handles. A failing script both prints its trouble and throws an internal error with the same
 * message. The handle count is shared by the whole process, so it is compared with its value
 * before the run and not with zero.
 */
#include "scripting/datafile_script.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "foundation/lanternhop_exception.h"
#include "scripting/host_function.h"
#include "support/console_capture.h"
#include "support/error_of.h"
#include "support/lua_test_state.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

using testing::ConsoleCapture;
using testing::error_of;
using testing::ScopedWorkingDirectory;
using testing::TempDir;

// A chunk that does not compile leaves its error message in the place of the function. Calling
// that string is what fails next, and this is Lua's message for it.
constexpr const char* kCallStringError = "attempt to call a string value";

// The console lines, with the traceback line cut to its label: its frames are Lua's to word.
std::vector<std::string> lines_with_traceback_cut(const ConsoleCapture& console) {
  std::vector<std::string> lines = console.lines();
  // Just the label is kept, so a test can still tell whether a traceback was printed at all.
  for (std::string& line : lines)
    if (line.rfind("traceback: ", 0) == 0) line = "traceback: ...";
  return lines;
}

TEST(DatafileScriptTest, RunsAndReportsFailures) {
  struct Case {
    const char* why;
    std::string script;
    std::vector<std::string> lines;
    std::string error;
  };
  const std::string syntax_message = "[string \"x = = 1\"]:1: unexpected symbol near '='";
  // Lua names a chunk by the first line of its source, with dots when more follows. The 3 is the
  // line of the error call.
  const std::string raised_message = "[string \"local a = 1...\"]:3: no usable data";
  const std::string out_of_memory = "the script ran out of memory (a script may hold 256 MiB)";
  // The syntax error gives two groups of lines: the load group holds the real message, and the run
  // group reports the call of that message. The exception carries the second one, so the cause is
  // found only on the console. The error caught by pcall inside the script is still printed once,
  // yet the run counts as a success.
  const Case cases[] = {
      {"a chunk that returns values completes quietly", "return 1, 2", {}, "(no error)"},
      {"the three functions exist, and the state has the standard libraries",
       "assert(tojson(fromjson('[1]')) == '[1]')\n"
       "assert(simplexmldata_to_table('<a>x</a>').text == 'x')\n"
       "assert(string.format and io.open and os.rename and math.floor and table.concat)",
       {},
       "(no error)"},
      {"a syntax error prints both groups, and fails as a call of its message",
       "x = = 1",
       {"luadatafileload error!", "luadatafileload error, top = 2", "luadatafileload error: " + syntax_message,
        "luadatafile error!", "luadatafile error, top = 2", std::string("luadatafile error: ") + kCallStringError,
        "traceback: ..."},
       std::string("Internal error: ") + kCallStringError},
      {"an error raised on line 3 carries its position",
       "local a = 1\nlocal b = 2\nerror('no usable data')",
       {"luadatafile error!", "luadatafile error, top = 2", "luadatafile error: " + raised_message, "traceback: ..."},
       "Internal error: " + raised_message},
      {"no program function beyond the three",
       "get_state('day', 'x')",
       {"luadatafile error!", "luadatafile error, top = 2",
        "luadatafile error: [string \"get_state('day', 'x')\"]:1: attempt to call global 'get_state' (a nil value)",
        "traceback: ..."},
       "Internal error: [string \"get_state('day', 'x')\"]:1: attempt to call global 'get_state' (a nil value)"},
      {"a failing program function can be caught",
       "assert(not pcall(simplexmldata_to_table, 'no element here'))",
       {"ERROR: Lua error in simplexmldata_to_table: Internal error: No XML element in the text"},
       "(no error)"},
      {"running out of memory ran no handler, so there is no traceback to print",
       testing::beyond_memory_allowance(),
       {"luadatafile error!", "luadatafile error, top = 2", "luadatafile error: " + out_of_memory},
       "Internal error: " + out_of_memory},
      {"an error value that is no text is read as Lua's own interpreter reads it",
       "error({})",
       {"luadatafile error!", "luadatafile error, top = 2", "luadatafile error: (error object is a table value)",
        "traceback: ..."},
       "Internal error: (error object is a table value)"},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, so a handle left behind is blamed on the case that left it.
    std::size_t handles_before = live_function_handles();
    ConsoleCapture console;
    // error_of gives "(no error)" when nothing is thrown, which lets successes and failures share
    // one comparison.
    EXPECT_EQ(error_of([&] { run_datafile_script(c.script); }), c.error) << c.why;
    EXPECT_EQ(lines_with_traceback_cut(console), c.lines) << c.why;
    // Closing the state releases the three functions, on every road.
    EXPECT_EQ(live_function_handles(), handles_before) << c.why;
  }
}

TEST(DatafileScriptTest, TheFailureIsAnInternalErrorWithLuasMessage) {
  ConsoleCapture console;
  try {
    // Level 0 keeps Lua from putting the chunk name and line in front, so the message is exactly
    // x.
    run_datafile_script("error('x', 0)");
    FAIL() << "no error";
  } catch (const LanternhopException& e) {
    EXPECT_EQ(e.which(), LanternhopException::Case::InternalError);
    // message() is the bare text, without the "Internal error: " that the table above expects in
    // front of it.
    EXPECT_EQ(e.message(), "x");
  }
}

TEST(DatafileScriptTest, AMissingScriptFileFailsBeforeAnyState) {
  TempDir work;
  // The script's path is relative, so an empty working directory is enough to make it missing.
  ScopedWorkingDirectory in_work(work.path());
  ConsoleCapture console;
  std::size_t handles_before = live_function_handles();
  // The expected text is built from a system_error with the same code, because the wording for
  // ENOENT comes from the platform.
  EXPECT_EQ(
      error_of(run_update_datafiles_script),
      std::system_error(ENOENT, std::generic_category(), std::string("open ") + kUpdateDatafilesScriptPath).what());
  EXPECT_EQ(live_function_handles(), handles_before);
  // A missing file is reported by the exception alone; none of the luadatafile lines appear.
  EXPECT_TRUE(console.lines().empty());
}

}  // namespace
}  // namespace lanternhop
