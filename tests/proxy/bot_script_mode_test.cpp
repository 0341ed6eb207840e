// Bot-script mode run as the real program against the fake game: the login, the
// script's game requests with the bot's User-Agent and tag, and the ways a run ends.
#include "proxy/bot_script_mode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>

#include "foundation/log_value_cut.h"
#include "foundation/md5_hex.h"
#include "proxy/proxy_mode.h"
#include "support/fake_game.h"
#include "support/game_like_page.h"
#include "support/installed_program.h"
#include "support/polling.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::FakeGame;
using testing::InstalledProgram;
using testing::output_lines;
using testing::RecordedRequest;

// Loads a game page, then waits (boundedly) until the HTTP log shows that request,
// which the log thread writes a moment later, and prints both.
const char* const kVisitScript = R"lua(
return function(request)
  local body = lanternhopcore_async_submit_page("GET", "/main.php")()
  print("bot saw: " .. body)
  local logged = ""
  for _ = 1, 1200 do
    local file = io.open("logs/info/http-log.txt")
    if file then logged = file:read("*a"); file:close() end
    if logged:find("/main.php", 1, true) then break end
    lanternhopcore_sleep(0.05)
  end
  io.write("http log: ", logged)
end
)lua";

// Each test starts the installed program as a child process against game_, with its scripts
// written into program_'s bots folder. A test that runs several cases reuses both, so files, logs
// and request counts carry over from case to case; a count is therefore compared with the one
// taken before the run.
class BotScriptModeTest : public ::testing::Test {
 protected:
  // Resources as a fresh checkout has it, but for the test's scripts: no logs/ yet.
  BotScriptModeTest() : program_(InstalledProgram::Contents::Empty) {
    fs::create_directories(program_.resources() / "bots");
    // Script paths on the command line are relative to the resources folder, so this file is
    // started as bots/visit.lua.
    testing::write_file(program_.resources() / "bots/visit.lua", kVisitScript);
  }

  // Returns a new map per call, so a test can change its copy. The program takes the MD5 hash of
  // the password and not the password, hence the hashing here. A value of std::nullopt put in by a
  // test leaves the variable out of the child's environment.
  ChildProcess::EnvironmentChanges login_environment() {
    return {{"LANTERNHOP_BUILTIN_SERVER_URL", game_.base_url()},
            {"LANTERNHOP_USE_HTTP10", "0"},
            {"LANTERNHOP_BOTSCRIPT_USERNAME", "Testchar"},
            {"LANTERNHOP_BOTSCRIPT_PASSWORDMD5HASH", md5_hex(game_.character().password)}};
  }

  FakeGame game_;
  InstalledProgram program_;
};

TEST_F(BotScriptModeTest, LogsInAndRunsTheScriptWithTheBotUserAgentAndTag) {
  std::unique_ptr<ChildProcess> run = program_.start({"--runbotscript", "bots/visit.lua"}, login_environment());
  std::optional<ChildProcess::ExitStatus> status = testing::finish(*run);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "exit code 0") << run->output() << run->error_output();
  EXPECT_EQ(output_lines(run->output()).back(), "INFO: Done! (main finished)");
  EXPECT_TRUE(run->wait_for_line("bot saw: Main page of Testchar", std::chrono::seconds(1))) << run->output();

  std::optional<RecordedRequest> page;
  // Keeps the last match, so that the script's own request is the one checked even if the login
  // asked for the same page earlier.
  for (const RecordedRequest& request : game_.server().requests())
    if (request.path() == "/main.php") page = request;
  ASSERT_TRUE(page) << "the script's request reached the game";
  EXPECT_EQ(page->header("User-Agent"), "lanternhop/3.49-dev (linux) BotScript/0.1 (bots/visit.lua)");
  EXPECT_NE(page->header("Cookie").value_or("").find("PHPSESSID="), std::string::npos) << "logged in";

  // This line comes from the HTTP log that the script printed, as the "bot saw" line holds no
  // path. The tag is looked for in that log entry.
  std::optional<std::string> logged = run->wait_for_line("/main.php", std::chrono::seconds(1));
  ASSERT_TRUE(logged) << run->output();
  EXPECT_NE(logged->find("] b ["), std::string::npos) << *logged;
  EXPECT_FALSE(fs::exists(program_.data_directory() / "logs/raw")) << "no page-load record";
  // The fixture adds only bots/, so these folders are there only if the run created them.
  for (const char* folder : kWorkingDirectories)
    EXPECT_TRUE(fs::is_directory(program_.resources() / folder)) << folder << ", made as proxy mode makes it";
}

TEST_F(BotScriptModeTest, TheStatusIsLoadedWhenAScriptAsksAndAgainOnlyAfterAPage) {
  // Four readings need two loads: the first fetches, the second reuses it, the page makes it
  // stale, the third fetches again and the inventory reuses that. The extra parentheses around the
  // page call cut its results to the first, so print shows the body alone.
  testing::write_file(program_.resources() / "bots/status.lua", R"lua(
return function()
  print("turns before: " .. get_status_info().turnsplayed)
  print("turns again: " .. get_status_info().turnsplayed)
  print((lanternhopcore_async_submit_page("GET", "/adventure.php")()))
  print("turns after: " .. get_status_info().turnsplayed)
  local counts = get_inventory_counts()
  print("inventory: " .. counts[1] .. " and " .. counts[25])
end
)lua");
  std::unique_ptr<ChildProcess> run = program_.start({"--runbotscript", "bots/status.lua"}, login_environment());
  std::optional<ChildProcess::ExitStatus> status = testing::finish(*run);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "exit code 0") << run->output() << run->error_output();
  std::vector<std::string> printed;
  // Drops the program's own console lines, which share standard output with the script's. "You
  // adventure. Turn 101" is kept by the word adventure, as it does not contain turns.
  for (const std::string& line : output_lines(run->output()))
    if (line.find("turns") != std::string::npos || line.find("adventure") != std::string::npos ||
        line.rfind("inventory", 0) == 0)
      printed.push_back(line);
  EXPECT_EQ(printed, (std::vector<std::string>{"turns before: 100", "turns again: 100", "You adventure. Turn 101",
                                               "turns after: 101", "inventory: 3 and 7"}))
      << run->output();

  EXPECT_EQ(game_.server().requests_to("/api.php"), 2u) << "one before the page, one after it";
}

// A bot stops as the proxy does: nothing more goes to the game, so the script ends
// at its next game request, and the run reports that it did not finish.
TEST_F(BotScriptModeTest, ASignalStopsTheScriptAtItsNextGameRequest) {
  // Round 2 prints only after two pages were answered, so the signal arrives while the loop is at
  // work. At 0.01 seconds a round, 100000 rounds sleep for 1000 seconds, so the script does not
  // finish by itself before the signal.
  testing::write_file(program_.resources() / "bots/farm.lua", R"lua(
return function()
  for round = 1, 100000 do
    lanternhopcore_async_submit_page("GET", "/main.php")()
    if round == 2 then print("farming") end
    lanternhopcore_sleep(0.01)
  end
end
)lua");
  std::unique_ptr<ChildProcess> run = program_.start({"--runbotscript", "bots/farm.lua"}, login_environment());
  ASSERT_TRUE(run->wait_for_line("farming", std::chrono::seconds(60))) << run->output() << run->error_output();
  ::kill(run->pid(), SIGTERM);
  std::optional<ChildProcess::ExitStatus> status = testing::finish(*run);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "exit code 1");
  // The stop reaches the script as an error from its page request; the script does not catch it,
  // so the message ends up on standard error.
  EXPECT_NE(run->error_output().find("the program is stopping: nothing more is sent to the game"), std::string::npos)
      << run->error_output();
  std::vector<std::string> lines = output_lines(run->output());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO: Stopping for SIGTERM"), lines.end()) << run->output();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Stopping: 0 pages in flight, 0 state stores waiting"), lines.end());
  EXPECT_EQ(lines.back(), "Stopped.");
}

// A bot stops at once, whatever its script is doing when the signal comes, and the
// run fails, whatever the script did with the stop's error.
TEST_F(BotScriptModeTest, ASignalStopsTheScriptAtOnceWhateverItIsDoing) {
  game_.add_page("/never.php", "never answered");
  // The gate is not opened in this test, so the last case's request can end only through the stop.
  game_.hold_answers("/never.php", game_.server().new_gate());
  struct Case {
    const char* why;
    std::string script;
    int signal;
    std::function<bool()> waiting;  // true once the script is at the point to stop
  };
  // The endless loops and the sleep of 600 seconds would outlast the test, so a run that ends did
  // so because of the signal. SIGINT, SIGTERM and SIGHUP are spread over the cases, and the pcall
  // case shows that catching the error does not turn the exit status into success.
  const Case cases[] = {
      {"a loop in Lua", "print('busy') while true do end", SIGINT, nullptr},
      {"a loop whose stop error the script catches",
       "print('busy') local ok, error = pcall(function() while true do end end) print('caught: ' .. error)", SIGTERM,
       nullptr},
      {"a long sleep", "print('busy') lanternhopcore_sleep(600)", SIGHUP, nullptr},
      {"a game request that is never answered", "print('busy') lanternhopcore_async_submit_page('GET', '/never.php')()",
       SIGTERM, [this] { return game_.server().requests_to("/never.php") > 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    testing::write_file(program_.resources() / "bots/stopped.lua", "return function()\n" + c.script + "\nend\n");
    std::unique_ptr<ChildProcess> run = program_.start({"--runbotscript", "bots/stopped.lua"}, login_environment());
    ASSERT_TRUE(run->wait_for_line("busy", std::chrono::seconds(60))) << run->output() << run->error_output();
    // The request goes out after "busy" is printed, so that line alone would let the signal come
    // too early; this waits until the game has counted the request. The other cases hold an empty
    // function, which tests false.
    if (c.waiting) {
      ASSERT_TRUE(testing::eventually(c.waiting));
    }
    ::kill(run->pid(), c.signal);
    std::optional<ChildProcess::ExitStatus> status = testing::finish(*run);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(status->text(), "exit code 1");
    EXPECT_NE(run->error_output().find("the program is stopping"), std::string::npos) << run->error_output();
    EXPECT_EQ(output_lines(run->output()).back(), "Stopped.");
  }
}

TEST_F(BotScriptModeTest, FailuresEndTheRunOnStandardErrorWithAFailureStatus) {
  // The program names the file by its canonical path, so a symbolic link in the temporary folder's
  // path would break a plain comparison.
  const std::string scriptFolder = fs::canonical(program_.resources() / "bots").string();
  struct Case {
    const char* why;
    ChildProcess::EnvironmentChanges changes;
    std::function<void()> arrange;
    std::string script;
    std::string error;       // on standard error
    std::string outputLine;  // a line printed before the failure, or empty
    bool logsIn;             // whether the run got as far as the login
  };
  // The cases differ in how far the run gets: an unreadable script or a missing variable ends it
  // before the login page is asked for, while script errors and login failures come later. Three
  // of them raise values that are not strings: a table or nil is reported by its type, and a table
  // with __tostring by what that returns.
  const Case cases[] = {
      {"no user name",
       {{"LANTERNHOP_BOTSCRIPT_USERNAME", std::nullopt}},
       nullptr,
       "bots/visit.lua",
       "LANTERNHOP_BOTSCRIPT_USERNAME",
       "INFO: Using fast server connections",
       false},
      {"no password hash",
       {{"LANTERNHOP_BOTSCRIPT_PASSWORDMD5HASH", std::nullopt}},
       nullptr,
       "bots/visit.lua",
       "LANTERNHOP_BOTSCRIPT_PASSWORDMD5HASH",
       "INFO: Using fast server connections",
       false},
      {"a login page without a challenge",
       {},
       [this] { game_.set_login_challenges(0); },
       "bots/visit.lua",
       "No challenge found on login page. Down for maintenance?",
       "",
       true},
      {"a missing script file: named in full before any login",
       {},
       nullptr,
       "bots/absent.lua",
       "the bot script cannot be read: open " + scriptFolder + "/absent.lua: No such file or directory",
       "",
       false},
      {"a folder where the script should be: refused as unreadable before any login",
       {},
       [this] { fs::create_directories(program_.resources() / "bots/folder.lua"); },
       "bots/folder.lua",
       "the bot script cannot be read: read " + scriptFolder + "/folder.lua: Is a directory",
       "",
       false},
      {"a script that raises an error: its lines stay on the console",
       {},
       [this] {
         // Each such step overwrites broken.lua, so the cases can share the name without seeing
         // one another's script.
         testing::write_file(program_.resources() / "bots/broken.lua",
                             "return function() error('the bot tripped') end");
       },
       "bots/broken.lua",
       "the bot tripped",
       "lua-call error!",
       true},
      {"an error value that is no text",
       {},
       [this] {
         testing::write_file(program_.resources() / "bots/broken.lua", "return function() error({code = 1}) end");
       },
       "bots/broken.lua",
       "error running code (bots/broken.lua):\n(error object is a table value)",
       "lua-call error: (error object is a table value)",
       true},
      {"no error value at all",
       {},
       [this] { testing::write_file(program_.resources() / "bots/broken.lua", "return function() error() end"); },
       "bots/broken.lua",
       "error running code (bots/broken.lua):\n(error object is a nil value)",
       "lua-call error: (error object is a nil value)",
       true},
      {"an error value with a __tostring",
       {},
       [this] {
         testing::write_file(
             program_.resources() / "bots/broken.lua",
             "return function() error(setmetatable({}, {__tostring = function() return 'tripped' end})) end");
       },
       "bots/broken.lua",
       "error running code (bots/broken.lua):\ntripped",
       "lua-call error: tripped",
       true},
      {"a wrong password",
       {{"LANTERNHOP_BOTSCRIPT_PASSWORDMD5HASH", md5_hex("not the password")}},
       nullptr,
       "bots/visit.lua",
       "the login gave no game session",
       "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Comes before arrange, because one case sets the number to 0 and the later cases that log in
    // need a challenge again.
    game_.set_login_challenges(1);
    if (c.arrange) c.arrange();
    ChildProcess::EnvironmentChanges environment = login_environment();
    // Overrides the fixture's entry, so a std::nullopt here replaces the user name or hash that
    // login_environment() put in.
    for (const auto& [name, value] : c.changes) environment[name] = value;
    const std::size_t loginsBefore = game_.server().requests_to("/login.php");
    std::unique_ptr<ChildProcess> run = program_.start({"--runbotscript", c.script}, environment);
    std::optional<ChildProcess::ExitStatus> status = testing::finish(*run);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "exit code 1");
    EXPECT_NE(run->error_output().find(c.error), std::string::npos) << run->error_output();
    EXPECT_EQ(run->output().find("Done! (main finished)"), std::string::npos);
    // True means that the login page was asked for, not that the login worked: the wrong password
    // and the missing challenge both count as true.
    EXPECT_EQ(game_.server().requests_to("/login.php") > loginsBefore, c.logsIn);
    if (!c.outputLine.empty()) {
      EXPECT_TRUE(run->wait_for_line(c.outputLine, std::chrono::seconds(1))) << run->output();
    }
  }
}

// A bot's output is its result: once nothing can take it, the run ends as a stop
// ends it, before its next game request, and says so where it still can.
TEST_F(BotScriptModeTest, ABotWhoseOutputIsGoneEnds) {
  // print fails once standard output is gone and nothing here catches the error, so the first
  // round ends the script before it asks for a page.
  const char* const kFarm = R"lua(
return function()
  for round = 1, 50 do
    print("round " .. round)
    lanternhopcore_async_submit_page("GET", "/main.php")()
  end
end
)lua";
  // Here pcall swallows the failed print, so the run has to be ended by the page request itself.
  const char* const kFarmIgnoringErrors = R"lua(
return function()
  for round = 1, 50 do
    pcall(print, "round " .. round)
    lanternhopcore_async_submit_page("GET", "/main.php")()
  end
end
)lua";
  struct Case {
    const char* why;
    ChildProcess::Output output;
    const char* script;
  };
  const Case cases[] = {
      {"a pipe whose reader has gone (| head -1)", ChildProcess::Output::ClosedPipe, kFarm},
      {"a standard output closed at start (>&-), which no file the program opens may take",
       ChildProcess::Output::Closed, kFarm},
      {"a script that swallows the failed print ends at its game request", ChildProcess::Output::ClosedPipe,
       kFarmIgnoringErrors},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    testing::write_file(program_.resources() / "bots/farm.lua", c.script);
    const std::size_t pagesBefore = game_.server().requests_to("/main.php");
    ChildProcess::Setup setup;
    setup.output = c.output;
    std::unique_ptr<ChildProcess> run =
        program_.start({"--runbotscript", "bots/farm.lua"}, login_environment(), std::move(setup));
    std::optional<ChildProcess::ExitStatus> status = testing::finish(*run);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "exit code 1") << run->error_output();
    // Equal counts mean that not even round 1 got its page sent, as both scripts print before they
    // ask.
    EXPECT_EQ(game_.server().requests_to("/main.php"), pagesBefore) << "no round played into the void";
    // The warning must be the first line on standard error; at(0) throws, and so fails the test,
    // if nothing was written there.
    EXPECT_EQ(output_lines(run->error_output()).at(0), "WARNING: Stopping for a closed standard output")
        << run->error_output();
    // On POSIX systems a newly opened file gets the lowest free descriptor, so with standard
    // output closed at start a log file could become descriptor 1 and receive the console's lines.
    // The text searched for is one that the program prints to its console early in a run.
    for (const auto& log : fs::directory_iterator(program_.resources() / "logs/info"))
      EXPECT_EQ(testing::read_file(log.path()).find("Using fast server connections"), std::string::npos)
          << "a console line in " << log.path();
  }
}

// Each lanternhop keeps its databases locked while it runs; a second one on the
// same data directory says why it cannot start, and what to do.
TEST_F(BotScriptModeTest, ABotOrASecondProxyOnADataDirectoryInUseSaysSoAndFails) {
  // A second installation with its own data directory; program_ supplies the later runs, which are
  // pointed at this one's directory below.
  InstalledProgram proxy;
  const int port = testing::free_loopback_port();
  std::unique_ptr<ChildProcess> running =
      proxy.start({}, {{"LANTERNHOP_PORT", std::to_string(port)}, {"LANTERNHOP_USE_HTTP10", "0"}});
  // The first one must be serving before the others start, or one of them could take the databases
  // first.
  ASSERT_TRUE(testing::wait_until_alive(*running, port)) << running->output() << running->error_output();
  ChildProcess::EnvironmentChanges shared = login_environment();
  shared["LANTERNHOP_DIRECTORY"] = proxy.data_directory().string();
  const std::string inUse = "lanternhop: the data directory " + proxy.data_directory().string() +
                            "/ is in use by another lanternhop (it holds " + proxy.data_directory().string() +
                            "/logs/chat/chat-log.sqlite3); LANTERNHOP_DIRECTORY can point this one at another "
                            "directory\n";
  struct Case {
    const char* why;
    std::vector<std::string> arguments;
    ChildProcess::EnvironmentChanges environment;
  };
  ChildProcess::EnvironmentChanges secondProxy = shared;
  // Given a port of its own, so that the failure comes from the shared directory and not from a
  // port in use.
  secondProxy["LANTERNHOP_PORT"] = std::to_string(testing::free_loopback_port());
  const Case cases[] = {
      {"a bot", {"--runbotscript", "bots/visit.lua"}, shared},
      {"a second proxy", {}, secondProxy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::unique_ptr<ChildProcess> run = program_.start(c.arguments, c.environment);
    std::optional<ChildProcess::ExitStatus> status = testing::finish(*run);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "exit code 1");
    EXPECT_EQ(run->error_output(), inUse);
    EXPECT_EQ(run->output().find("db exception"), std::string::npos) << run->output();
  }
  EXPECT_EQ(game_.server().requests_to("/login.php"), 0u) << "the bot never logged in";
  EXPECT_TRUE(testing::wait_until_alive(*running, port)) << "the first one serves on";
}

// What a bot script writes is its caller's result: every line of it, in order,
// on the stream it went to, masked.
TEST_F(BotScriptModeTest, AScriptsOutputReachesItsStreamWholeAndInOrder) {
  std::vector<std::string> list;
  // The lines differ only in their numbers, from "item 1: 7" to "item 150: 1050", so any thinning
  // out of similar lines would show as a gap.
  for (int i = 1; i <= 150; ++i) list.push_back("item " + std::to_string(i) + ": " + std::to_string(i * 7));
  std::vector<std::string> text;
  for (int i = 1; i <= 2000; ++i) text.push_back("line " + std::to_string(i) + " of the text");
  std::vector<std::string> twice = text;
  // The script writes the text once with io.write and once with print, which makes 4000 lines: 1
  // to 2000, then 1 to 2000 again.
  twice.insert(twice.end(), text.begin(), text.end());
  std::vector<std::string> pageValues;
  // Serves a page with 40 further pwd values, so that the session's own has to stay masked after
  // the program has seen many others.
  game_.add_page("/chat.php", testing::page_of_pwds(0, 40, pageValues));
  struct Case {
    const char* why;
    std::string script;
    std::vector<std::string> output;  // the script's lines on standard output
    std::vector<std::string> error;   // on standard error
  };
  // In the last case 16994 letters and the 6 bytes of &hash= make 17000, so the key ends the 17th
  // piece of 1000 and the pwd begins the 18th. The b's pad the line to 40000 bytes, written in 40
  // pieces with the line end coming last. The expected output is the first kLogLineLimit bytes,
  // still within the a's, and a note that gives the full length, not the length kept.
  const Case cases[] = {
      {"a list of lines of one kind, none held back",
       "for i = 1, 150 do print('item ' .. i .. ': ' .. i * 7) end", list, {}},
      {"one write of 2000 lines, then one print of them",
       "local lines = {} for i = 1, 2000 do lines[i] = 'line ' .. i .. ' of the text' end\n"
       "local text = table.concat(lines, '\\n') io.write(text, '\\n') print(text)",
       twice, {}},
      {"io.stderr is standard error",
       "print('a result') io.stderr:write('no such item, pwd=', get_status_info().pwd, '\\n') print('another result')",
       {"a result", "another result"}, {"no such item, pwd=********"}},
      {"the session's pwd after a page of 40 others",
       "local pwd = get_status_info().pwd\n"
       "lanternhopcore_async_submit_page('GET', '/chat.php')()\n"
       "print(pwd) print('/inventory/' .. pwd .. '/use')",
       {"********", "/inventory/********/use"}, {}},
      {"the password hash, which the script can read from its environment",
       "local hash = os.getenv('LANTERNHOP_BOTSCRIPT_PASSWORDMD5HASH') print(hash) print('/login?' .. hash)",
       {"********", "/login?********"}, {}},
      {"a line of 40 000 bytes in pieces of 1000, the pwd across two of them past the bound",
       "local line = string.rep('a', 16994) .. '&hash=' .. get_status_info().pwd .. '&which=1&'\n"
       "line = line .. string.rep('b', 40000 - #line)\n"
       "for i = 1, 40000, 1000 do io.write(line:sub(i, i + 999)) end io.write('\\n')",
       {std::string(kLogLineLimit, 'a') + "...[cut: 40000 bytes]"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    testing::write_file(program_.resources() / "bots/output.lua", "return function()\n" + c.script + "\nend\n");
    std::unique_ptr<ChildProcess> run = program_.start({"--runbotscript", "bots/output.lua"}, login_environment());
    std::optional<ChildProcess::ExitStatus> status = testing::finish(*run);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "exit code 0") << run->error_output();
    std::vector<std::string> lines = output_lines(run->output());
    EXPECT_EQ(lines.back(), "INFO: Done! (main finished)");
    std::vector<std::string> scriptLines;
    // The program's console lines share the stream and are told apart by their prefix, so a case's
    // script must not print a line that starts with one of these.
    for (const std::string& line : lines)
      if (line.rfind("INFO: ", 0) != 0 && line.rfind("DEBUG: ", 0) != 0 && line.rfind("WARNING: ", 0) != 0)
        scriptLines.push_back(line);
    EXPECT_EQ(scriptLines, c.output);
    // For cases with an empty list this also demands that nothing else was written to standard
    // error.
    EXPECT_EQ(output_lines(run->error_output()), c.error);
  }
}

}  // namespace
}  // namespace lanternhop
