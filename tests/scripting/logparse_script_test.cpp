/*
 * Runs Lua scripts over a pageloads table and checks the ParsedLog they give: the JSON text of the
 * main chunk's last result and the log information the script recorded. Most tests insert rows
 * into a database in a temporary directory and pass a short script to run_logparse_script, with a
 * manual clock whose time is the zero point for time_to_number. The last tests go through
 * run_parselog_script, which is given a database path and takes the script from a file under the
 * working directory. Script errors are printed to the console and leave the JSON empty, whereas a
 * result without a JSON form and a missing script file are thrown.
 */
#include "scripting/logparse_script.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/database_access.h"
#include "foundation/md5_hex.h"
#include "foundation/page_load_writer.h"
#include "scripting/host_function.h"
#include "support/console_capture.h"
#include "support/error_of.h"
#include "support/manual_clock.h"
#include "support/shipped_resources.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

using testing::ConsoleCapture;
using testing::error_of;
using testing::install_script_text;
using testing::ManualClock;
using testing::ScopedWorkingDirectory;
using testing::TempDir;

// 2013-05-01 12:00:00 UTC.
const Time kT0 = std::chrono::system_clock::time_point(std::chrono::seconds(1367409600));

// The columns of one `pageloads` row that the tests vary; NULL where absent.
struct LogRow {
  std::string idx;
  // An empty optional is bound as SQL NULL, which differs from an empty text: the functions under
  // test give nothing or fail on NULL.
  std::optional<std::string> requestedurl;
  std::optional<std::string> retrievedurl;
  std::optional<std::string> parameters;
  std::optional<std::string> pagetext;
};

class LogparseScriptTest : public ::testing::Test {
 protected:
  LogparseScriptTest() : db_(sqlite::open((dir_.path() / "log.sqlite3").string())), clock_(kT0) {
    db_exec(db_, kPageLoadsTable);
  }

  // The time is fixed at one hour before kT0 and the session is the same for each row, as no test
  // here depends on them.
  void add(const LogRow& row) {
    db_exec(db_,
            "INSERT INTO pageloads(idx, time, sessionid, requestedurl, retrievedurl, parameters, pagetext) "
            "VALUES(?, '2013-05-01 11:00:00 UTC', 's', ?, ?, ?, ?);",
            {row.idx, row.requestedurl, row.retrievedurl, row.parameters, row.pagetext});
  }

  // The JSON text of one run of the script (its lines left in the console).
  ParsedLog run(const std::string& script) { return run_logparse_script(db_, script, clock_); }
  // Drops the recorded log information; tests that need it call run instead.
  std::string json_of(const std::string& script) { return run(script).json; }

  // The directory is declared first because the database is opened inside it, and the reverse
  // order of destruction releases the database before the directory.
  TempDir dir_;
  Database db_;
  ManualClock clock_;
};

// Stack traces list internal frames that the tests do not want to fix, so each is replaced by a
// constant text; that a traceback was printed, and where, is still compared.
std::vector<std::string> lines_with_traceback_cut(const ConsoleCapture& console) {
  std::vector<std::string> lines = console.lines();
  for (std::string& line : lines)
    if (line.rfind("traceback: ", 0) == 0) line = "traceback: ...";
  return lines;
}

TEST_F(LogparseScriptTest, TheMainChunksLastResultBecomesTheJson) {
  struct Case {
    const char* why;
    const char* script;
    std::string json;
    std::vector<std::string> lines;
  };
  // A result that is neither array nor object is wrapped in a one-element array. The length line
  // counts the characters of the JSON, 12 for {"name":"x"}. A syntax error is not reported as
  // such: the compiler's message takes the place of the function, and calling that string is what
  // fails. Level 0 in error keeps the position out of the message.
  const Case cases[] = {
      {"a table", "return {name = 'x'}", R"({"name":"x"})", {"json length: 12"}},
      {"a string as a one-element array", "return 'done'", R"(["done"])", {"json length: 8"}},
      {"nil as the array holding null", "return nil", "[null]", {"json length: 6"}},
      {"a number as a one-element array", "return 2.5", "[2.5]", {"json length: 5"}},
      {"the last of several results", "return 'a', {1, 2}", "[1,2]", {"json length: 5"}},
      {"a syntax error fails as a call of its message",
       "x = = 1",
       "",
       {"lualog error!", "lualog error, top = 2", "lualog error: attempt to call a string value", "traceback: ..."}},
      {"an error raised by the chunk",
       "error('no rows', 0)",
       "",
       {"lualog error!", "lualog error, top = 2", "lualog error: no rows", "traceback: ..."}},
  };
  for (const Case& c : cases) {
    // Registered host functions hold handles that are released when their Lua state closes, so an
    // equal count before and after shows that the run left no state open, even when the script
    // failed.
    std::size_t handles_before = live_function_handles();
    // Created anew for each case, so the lines compared below come from one run only.
    ConsoleCapture console;
    ParsedLog parsed = run(c.script);
    EXPECT_EQ(parsed.json, c.json) << c.why;
    EXPECT_EQ(parsed.info, std::nullopt) << c.why;
    EXPECT_EQ(lines_with_traceback_cut(console), c.lines) << c.why;
    EXPECT_EQ(live_function_handles(), handles_before) << c.why << ": the state was closed";
  }
}

TEST_F(LogparseScriptTest, AChunkThatReturnsNothingHasNoJsonForm) {
  std::size_t handles_before = live_function_handles();
  ConsoleCapture console;
  // The handler function is then the value on top.
  EXPECT_EQ(error_of([&] { run("local x = 1"); }), "Lua error: Unhandled type for lua_to_jsvalue: TFUNCTION");
  // The conversion throws before the length line is printed, so the console stays empty, and the
  // handle count below shows that the state is closed on this path too.
  EXPECT_TRUE(console.lines().empty());
  EXPECT_EQ(live_function_handles(), handles_before);
}

TEST_F(LogparseScriptTest, TheLastRecordedLogInformationIsReturned) {
  struct Case {
    const char* why;
    const char* script;
    std::string json;
    std::optional<LogInfo> info;
  };
  // The fourth argument is kept only as its MD5 hex text. Numbers and numeric texts are accepted
  // for each other, so '12' becomes 12 and 34 becomes "34". Information recorded before a later
  // error is still returned, while a call with a wrong argument records none of its values.
  const Case cases[] = {
      {"recorded, then a summary", "set_log_info(1234567, 'Testchar', 3, 'secret') return {}", "{}",
       LogInfo{1234567, "Testchar", 3, md5_hex("secret")}},
      {"numbers given as texts, a name given as a number", "set_log_info('12', 34, '5', 6) return {}", "{}",
       LogInfo{12, "34", 5, md5_hex("6")}},
      {"the second record replaces the first", "set_log_info(1, 'A', 1, 'k1') set_log_info(2, 'B', 2, 'k2') return {}",
       "{}", LogInfo{2, "B", 2, md5_hex("k2")}},
      {"kept when the script then fails", "set_log_info(1, 'A', 1, 'k') error('late')", "",
       LogInfo{1, "A", 1, md5_hex("k")}},
      {"a wrong argument records nothing", "pcall(set_log_info, 1, 'A', 'third', 'k') return {}", "{}", std::nullopt},
  };
  ConsoleCapture console;
  for (const Case& c : cases) {
    ParsedLog parsed = run(c.script);
    EXPECT_EQ(parsed.json, c.json) << c.why;
    EXPECT_EQ(parsed.info, c.info) << c.why;
  }
}

TEST_F(LogparseScriptTest, LogLines) {
  ConsoleCapture console;
  // The length is asked for because an empty Lua table could be a list or an object and is written
  // as {}, which would say nothing about the number of lines.
  EXPECT_EQ(json_of("return {n = #get_log_lines()}"), R"({"n":0})") << "an empty log";
  // The gap between 2 and 5 shows that stored idx values are returned, not a running count.
  for (const char* idx : {"1", "2", "5"}) add({idx, "/main.php", "/main.php", std::nullopt, "p"});
  EXPECT_EQ(json_of("return get_log_lines()"), "[1,2,5]");
}

TEST_F(LogparseScriptTest, LineText) {
  // The page mixes a valid UTF-8 pair with a lone E9 byte. JSON text is a poor place to check such
  // bytes, so the case compares them inside Lua, where \195\169 and \233 are decimal escapes for
  // the same values.
  add({"5", "/main.php", "/main.php", std::nullopt, "<p>caf\xC3\xA9 \xE9</p>"});
  add({"6", "/main.php", "/main.php", std::nullopt, std::nullopt});
  // The length 10 is given because a C string would end at the zero byte.
  add({"7", "/main.php", "/main.php", std::nullopt, std::string("<p>a\0b</p>", 10)});
  struct Case {
    const char* why;
    const char* call;
    const char* json;
  };
  // select('#', ...) counts results, which tells a call that returns nothing apart from one that
  // returns nil.
  const Case cases[] = {
      {"page bytes unchanged, a lone non-UTF-8 byte included",
       "get_line_text(5, 'pagetext') == '<p>caf\\195\\169 \\233</p>'", "[true]"},
      {"the index as a text", "get_line_text('5', 'requestedurl')", R"(["/main.php"])"},
      {"a page goes on after a zero byte", "get_line_text(7, 'pagetext') == '<p>a\\0b</p>'", "[true]"},
      {"an integer column gives nothing", "select('#', get_line_text(5, 'idx'))", "[0]"},
      {"a NULL column gives nothing", "select('#', get_line_text(5, 'parameters'))", "[0]"},
      {"a NULL page gives nothing", "select('#', get_line_text(6, 'pagetext'))", "[0]"},
      {"no such row gives nothing", "select('#', get_line_text(9, 'pagetext'))", "[0]"},
  };
  ConsoleCapture console;
  for (const Case& c : cases) EXPECT_EQ(json_of(std::string("return ") + c.call), c.json) << c.why;
}

// SQLite calls this once for each statement that starts; the second argument is the pointer given
// at registration, here the counter.
int count_statement(unsigned, void* count, void*, void*) {
  ++*static_cast<int*>(count);
  return 0;
}

TEST_F(LogparseScriptTest, AColumnOutsideTheTableIsRefusedBeforeAnySql) {
  add({"1", "/main.php", "/main.php", std::nullopt, "first"});
  add({"2", "/main.php", "/main.php", std::nullopt, "second"});
  int statements = 0;
  // Registered after the rows are added, so the inserts are not counted. The second row gives the
  // subquery case something it could have read.
  sqlite3_trace_v2(db_.raw(), SQLITE_TRACE_STMT, &count_statement, &statements);
  struct Case {
    const char* why;
    const char* column;
  };
  const Case cases[] = {
      {"a column followed by more SQL", "pagetext FROM pageloads; DROP TABLE pageloads; --"},
      {"a subquery that would read another row", "(SELECT pagetext FROM pageloads WHERE idx = 2)"},
      {"names are exact: letter case", "PageText"},
      {"names are exact: blanks", " pagetext"},
      {"the empty text", ""},
      {"a name of another table", "rowid"},
  };
  ConsoleCapture console;
  for (const Case& c : cases) {
    std::string script = "local ok, e = pcall(get_line_text, 1, ...) return {ok, e}";
    // A long bracket has no escapes, so the column text reaches Lua exactly as written. It is
    // passed on as the varargs of the inner function, where pcall turns the refusal into a value.
    std::string quoted = std::string("[==[") + c.column + "]==]";
    std::string json = json_of("return (function(...) " + script + " end)(" + quoted + ")");
    // The column texts hold no quote or backslash, so their quoted form is plain.
    EXPECT_EQ(json, std::string("[false,\"Hostside exception in get_line_text: Lua error: no such log "
                                "column: \\\"") +
                        c.column + "\\\"\"]")
        << c.why;
  }
  EXPECT_EQ(statements, 0);
  EXPECT_EQ(json_of("return {get_line_text(1, 'pagetext')}"), R"(["first"])") << "the trace sees a lawful read";
  // Without this count of 1, the zero above could also mean that the trace was never active.
  EXPECT_EQ(statements, 1);
  // The database outlives this test body but the counter does not, so the trace must be removed
  // before returning.
  sqlite3_trace_v2(db_.raw(), 0, nullptr, nullptr);
}

// Three sources are merged, later ones winning: the requested query, the retrieved query, then the
// stored parameters. In row 1, which=3 comes from the requested URL, whichitem=1 is replaced by 2
// and pwd is added. Queries are form-decoded, so x+y%21 becomes "x y!", while a stored a+b%21
// stays as it is.
TEST_F(LogparseScriptTest, AllParams) {
  add({"1", "/inv_use.php?which=3&whichitem=1", "/inv_use.php?whichitem=2", R"([("pwd","abc")])", "p"});
  add({"2", "/a.php?x=1", "/b.php", "not a pairs list", "p"});
  add({"3", "/a.php?q=x+y%21", "/a.php", R"([("r","a+b%21")])", "p"});
  add({"4", "/a.php", std::nullopt, std::nullopt, "p"});
  add({"5", "/a.php", "not a uri at all", std::nullopt, "p"});
  // In a raw literal the backslash is stored as such, so the parameter list itself holds \233. It
  // is read as a decimal escape, giving byte E9, as the same spelling does in Lua.
  add({"6", "/a.php?u=caf%C3%A9", "/a.php", R"([("l","caf\233")])", "p"});
  struct Case {
    const char* why;
    const char* call;
    const char* json;
  };
  // The row with the NULL error needs its own raw string delimiter, since the message contains a
  // closing parenthesis followed by a quote, which would end a plain raw string.
  const Case cases[] = {
      {"stored parameters over the retrieved query over the requested one", "get_line_allparams(1)",
       R"({"pwd":"abc","which":"3","whichitem":"2"})"},
      {"stored parameters that are no pairs list add nothing", "get_line_allparams(2)", R"({"x":"1"})"},
      {"queries are form-decoded, stored texts are not", "get_line_allparams(3)", R"({"q":"x y!","r":"a+b%21"})"},
      {"the browser's bytes, UTF-8 or not",
       R"({get_line_allparams(6).u == 'caf\195\169', get_line_allparams(6).l == 'caf\233'})", "[true,true]"},
      {"no such row gives nothing", "{select('#', get_line_allparams(9))}", "[0]"},
      {"a NULL retrieved URL is an error", "{pcall(get_line_allparams, 4)}",
       R"j([false,"Hostside exception in get_line_allparams (row 4 does not hold two URL texts: [SQLText \"/a.php\",SQLNull,SQLNull])"])j"},
  };
  ConsoleCapture console;
  for (const Case& c : cases) EXPECT_EQ(json_of(std::string("return ") + c.call), c.json) << c.why;
  std::string bad_uri = json_of("return {pcall(get_line_allparams, 5)}");
  // Only the beginning is compared, which shows the function that failed and leaves the wording
  // about the bad URI open.
  EXPECT_EQ(bad_uri.rfind(R"([false,"Hostside exception in get_line_allparams: )", 0), 0u) << bad_uri;
}

TEST_F(LogparseScriptTest, UrlPathAndTime) {
  struct Case {
    const char* why;
    const char* call;
    const char* json;
  };
  // Times are seconds relative to kT0, the clock's noon: 14:00:01 at +0200 is 12:00:01 UTC and
  // gives 1. Paths keep their percent escapes. pcall returns false first, so select(2, ...) picks
  // out the message.
  const Case cases[] = {
      {"a relative reference", "get_url_path('/fight.php?ireallymeanit=1')", R"(["/fight.php"])"},
      {"an absolute URL gives the path after its host", "get_url_path('http://www.example.com/a/b%20c.php?x#y')",
       R"(["/a/b%20c.php"])"},
      {"the empty text", "get_url_path('')", R"([""])"},
      {"a text with blanks is no URI", "select('#', get_url_path('a b'))", "[0]"},
      {"one hour and half a second before t0", "time_to_number('2013-05-01 10:59:59.5 UTC')", "[-3600.5]"},
      {"an offset zone", "time_to_number('2013-05-01 14:00:01 +0200')", "[1]"},
      {"a text that is no logged time", "select(2, pcall(time_to_number, 'yesterday'))",
       R"(["Hostside exception in time_to_number: Lua error: not a logged time: \"yesterday\""])"},
  };
  ConsoleCapture console;
  for (const Case& c : cases) EXPECT_EQ(json_of(std::string("return {") + c.call + "}"), c.json) << c.why;
}

TEST(ParselogScriptTest, TheDatabaseClosesAfterEveryFunctionOnEveryRoad) {
  TempDir work;
  // Relative paths below resolve inside the temporary directory. Declared after it, so the old
  // working directory is restored before the temporary one is removed.
  ScopedWorkingDirectory in_work(work.path());
  {
    // The set-up connection lives in its own block and is closed before the script runs, so the
    // run opens the file by itself. The NULL retrieved URL makes get_line_allparams(1) take its
    // failing path.
    Database db = sqlite::open("log.sqlite3");
    db_exec(db, kPageLoadsTable);
    db_exec(db,
            "INSERT INTO pageloads(idx, time, sessionid, requestedurl, retrievedurl) "
            "VALUES(1, '2013-05-01 11:00:00 UTC', 's', '/a.php?x=1', NULL);");
    sqlite::close(db);
  }
  // Closing fails while any statement is left unfinalized, so each road of each
  // function is taken once, the failing ones caught.
  install_script_text(work.path(), "parselog.lua", R"lua(
    local lines = get_log_lines()
    get_line_text(1, "requestedurl")
    get_line_text(9, "pagetext")
    pcall(get_line_text, 1, "nope")
    pcall(get_line_allparams, 1)
    get_line_allparams(9)
    get_url_path("/x.php")
    pcall(time_to_number, "never")
    time_to_number("2013-05-01 11:00:00 UTC")
    set_log_info(1, "A", 2, "k")
    return {lines = #lines}
  )lua");
  ConsoleCapture console;
  ParsedLog parsed = run_parselog_script("log.sqlite3");
  // The table is returned on the script's last line, so this JSON also shows that no earlier call
  // raised an uncaught error.
  EXPECT_EQ(parsed.json, R"({"lines":1})");
  EXPECT_EQ(parsed.info, (LogInfo{1, "A", 2, md5_hex("k")}));
}

TEST(ParselogScriptTest, AMissingScriptIsAnError) {
  TempDir work;
  ScopedWorkingDirectory in_work(work.path());
  // Neither the script nor the database exists here, and the error must name the script. The
  // expected text is built from ENOENT, so it follows the platform's own wording.
  EXPECT_EQ(error_of([] { run_parselog_script("log.sqlite3"); }),
            std::system_error(ENOENT, std::generic_category(), std::string("open ") + kParselogScriptPath).what());
}

}  // namespace
}  // namespace lanternhop
