// The program as the player starts it: the command line's choice of mode, the
// port setting, and proxy mode run as a real process beside a Resources folder of
// its own, from its first line to its exit status.
#include "proxy/program_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "foundation/lanternhop_exception.h"
#include "foundation/md5_hex.h"
#include "foundation/regex_groups.h"
#include "proxy/proxy_mode.h"
#include "support/fake_game.h"
#include "support/fake_game_server.h"
#include "support/installed_program.h"
#include "support/lua_test_state.h"
#include "support/polling.h"
#include "support/shipped_resources.h"
#include "support/temp_dir.h"
#include "support/test_browser.h"

namespace lanternhop {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::FakeGame;
using testing::FakeGameServer;
using testing::InstalledProgram;
using testing::output_lines;
using testing::reply_body;
using testing::ScopedEnv;
using testing::TestBrowser;

std::string get_body(int port, const std::string& target) {
  return reply_body(TestBrowser::exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
}

// Shuts the proxy down the way a player can: the key is read from the
// troubleshooting page, which shows it to a loopback peer.
std::string shut_down_with_key(int port) {
  auto key = regex_groups("secretkey=([0-9a-f]+)", get_body(port, "/lanternhop-troubleshooting"));
  if (key.empty()) return "no key on the troubleshooting page";
  return get_body(port, "/lanternhop-shutdown?secretkey=" + key[0][0]);
}

TEST(ProgramEntryTest, OnlyTheOptionAndOneScriptNameChooseBotScriptMode) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> script;
    const char* why;
  } cases[] = {
      {{"--runbotscript", "x.lua"}, "x.lua", "the option and a script name"},
      {{"--runbotscript", ""}, "", "an empty name is still a name"},
      {{}, std::nullopt, "no arguments"},
      {{"--runbotscript"}, std::nullopt, "the option alone"},
      {{"--runbotscript", "x.lua", "y"}, std::nullopt, "three arguments"},
      {{"--RUNBOTSCRIPT", "x.lua"}, std::nullopt, "the option is case-sensitive"},
      {{"x.lua", "--runbotscript"}, std::nullopt, "the option must come first"},
  };
  for (const Case& c : cases) EXPECT_EQ(bot_script_argument(c.arguments), c.script) << c.why;
}

TEST(ProgramEntryTest, PortSettingIsOneIntegerAndAnUnreadableOneFailsOnlyWhenUsed) {
  struct Case {
    const char* value;
    std::optional<int> port;  // nullopt: asking for the port raises
    const char* why;
  } cases[] = {
      {nullptr, kDefaultPort, "unset gives the default"},
      {"8080", 8080, "decimal digits"},
      {"-1", -1, "a value that reads is passed on unchecked"},
      {"70000", 70000, "above 65535 too"},
      {"abc", std::nullopt, "letters"},
      {"", std::nullopt, "an empty value"},
      {"8080 8081", std::nullopt, "two integers"},
      {"99999999999", std::nullopt, "beyond an int: refused rather than cut to another port"},
  };
  for (const Case& c : cases) {
    ScopedEnv setting("LANTERNHOP_PORT", c.value);
    PortSource port = listen_port_setting();  // reading the setting itself never fails
    if (c.port) {
      EXPECT_EQ(port(), *c.port) << c.why;
    } else {
      EXPECT_THROW(port(), LanternhopException) << c.why;
    }
  }
}

TEST(ProgramEntryTest, ProxyModeMakesItsFoldersServesAndEndsWithTheShutdownKey) {
  FakeGame game;
  InstalledProgram program;
  const int port = testing::free_loopback_port();
  const ChildProcess::EnvironmentChanges environment = {{"LANTERNHOP_PORT", std::to_string(port)},
                                                        {"LANTERNHOP_SERVER", game.base_url()}};

  // The second start finds everything in place and makes nothing new.
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    std::unique_ptr<ChildProcess> run = program.start({}, environment);
    ASSERT_TRUE(testing::wait_until_alive(*run, port)) << run->output() << run->error_output();
    EXPECT_EQ(output_lines(run->output()).at(0), "INFO: Starting...");
    for (const char* folder : kWorkingDirectories)
      EXPECT_TRUE(fs::is_directory(program.resources() / folder)) << folder;
    EXPECT_TRUE(fs::is_empty(program.resources() / "logs/info/lua-log.txt")) << "opened, never written";

    EXPECT_EQ(shut_down_with_key(port), "<html><body><p style=\"color: green\">Closing.</p></body></html>");
    std::optional<ChildProcess::ExitStatus> status = testing::finish(*run);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "exit code 0");
    // The data-file update of the start may still print while the server stops.
    std::vector<std::string> lines = output_lines(run->output());
    auto stopped = std::find(lines.begin(), lines.end(), "Shutting down.");
    ASSERT_NE(stopped, lines.end()) << run->output();
    EXPECT_EQ(lines.back(), "INFO: Done! (main finished)");
    EXPECT_LT(stopped - lines.begin(), static_cast<std::ptrdiff_t>(lines.size()) - 1);
    EXPECT_EQ(run->output().find("runLanternhop exception"), std::string::npos) << run->output();
  }
}

TEST(ProgramEntryTest, AScriptThatRunsOutOfMemoryFailsItsOwnPageAndTheProgramGoesOn) {
  FakeGame game;
  game.add_page("/hog.php", "<html><body>hog</body></html>");
  InstalledProgram program;
  testing::install_script_text(program.resources(), "process-page.lua",
                               "return function(r)\nif r.path == '/hog.php' then\n" +
                                   testing::beyond_memory_allowance() + "\nend\nreturn r.text\nend");
  const int port = testing::free_loopback_port();
  std::unique_ptr<ChildProcess> run =
      program.start({}, {{"LANTERNHOP_PORT", std::to_string(port)}, {"LANTERNHOP_SERVER", game.base_url()}});
  ASSERT_TRUE(testing::wait_until_alive(*run, port)) << run->output() << run->error_output();
  auto page = [port](const std::string& target, const std::string& cookie) {
    return reply_body(TestBrowser::exchange(
        port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n\r\n"));
  };
  const std::string hogging = game.session_cookie(), other = game.session_cookie();

  EXPECT_NE(page("/hog.php", hogging).find("the script ran out of memory (a script may hold 256 MiB)"),
            std::string::npos);
  EXPECT_EQ(page("/main.php", other), "Main page of Testchar") << "another session's page is served";
  EXPECT_EQ(page("/main.php", hogging), "Main page of Testchar") << "the same session and script, in a new state";
  EXPECT_TRUE(run->wait_for_line("DEBUG: Dropping lua instance: (True,", std::chrono::seconds(10))) << run->output();

  EXPECT_FALSE(run->wait_for_exit(std::chrono::milliseconds(0))) << run->output() << run->error_output();
  EXPECT_EQ(shut_down_with_key(port), "<html><body><p style=\"color: green\">Closing.</p></body></html>");
  std::optional<ChildProcess::ExitStatus> status = testing::finish(*run);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "exit code 0");
}

// nohup starts a program with SIGHUP ignored, a shell's background job with SIGINT
// ignored: the program leaves them so, and only the signals meant for it stop it.
TEST(ProgramEntryTest, ASignalIgnoredAtStartStaysIgnored) {
  struct Case {
    int ignored;
    const char* name;
    const char* why;
  } cases[] = {
      {SIGHUP, "SIGHUP", "nohup lanternhop: a closing terminal is not for it"},
      {SIGINT, "SIGINT", "sh -c 'lanternhop &': Ctrl-C in that shell is not for it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    InstalledProgram program;
    const int port = testing::free_loopback_port();
    ChildProcess::Setup setup;
    setup.ignoredSignals = {c.ignored};
    std::unique_ptr<ChildProcess> run =
        program.start({}, {{"LANTERNHOP_PORT", std::to_string(port)}, {"LANTERNHOP_USE_HTTP10", "0"}}, setup);
    ASSERT_TRUE(testing::wait_until_alive(*run, port)) << run->output() << run->error_output();
    ::kill(run->pid(), c.ignored);
    ::kill(run->pid(), SIGTERM);
    std::optional<ChildProcess::ExitStatus> status = testing::finish(*run);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "exit code 0") << "one orderly stop, not an immediate end" << run->output();
    std::vector<std::string> lines = output_lines(run->output());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO: Stopping for SIGTERM"), lines.end()) << run->output();
    EXPECT_EQ(run->output().find(std::string("Stopping for ") + c.name), std::string::npos) << run->output();
  }
}

// A console nobody reads (a paused pager, a stalled log reader) holds every line
// the program writes, but never its stop: the first signal still raises it, and the
// second still ends the program at once.
TEST(ProgramEntryTest, AConsoleNobodyReadsNeverHoldsTheStop) {
  FakeGame game;
  const std::string flood = "while true do print(string.rep('x', 200)) end";
  struct Case {
    const char* why;
    bool bot;
  } cases[] = {
      {"a bot script printing without end", true},
      {"a proxy whose page script prints without end", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    InstalledProgram program;
    const int port = testing::free_loopback_port();
    ChildProcess::Setup setup;
    setup.output = ChildProcess::Output::Unread;
    std::unique_ptr<ChildProcess> run;
    std::unique_ptr<TestBrowser> page;
    if (c.bot) {
      testing::write_file(program.resources() / "flood.lua", "return function() " + flood + " end");
      run = program.start({"--runbotscript", "flood.lua"},
                          {{"LANTERNHOP_BUILTIN_SERVER_URL", game.base_url()},
                           {"LANTERNHOP_USE_HTTP10", "0"},
                           {"LANTERNHOP_BOTSCRIPT_USERNAME", "Testchar"},
                           {"LANTERNHOP_BOTSCRIPT_PASSWORDMD5HASH", md5_hex(game.character().password)}},
                          setup);
    } else {
      testing::install_script_text(program.resources(), "browser-request.lua", "return function() " + flood + " end");
      run = program.start({}, {{"LANTERNHOP_PORT", std::to_string(port)}, {"LANTERNHOP_SERVER", game.base_url()}},
                          setup);
      ASSERT_TRUE(testing::wait_until_alive(*run, port)) << run->error_output();
      page = std::make_unique<TestBrowser>(port);
      page->send("GET /flood.php HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + game.session_cookie() + "\r\n\r\n");
    }
    // The pipe holds a page: once it lacks room for another line, every write waits.
    ASSERT_TRUE(testing::eventually([&] { return run->unread_output_bytes() > 4096 - 512; })) << run->error_output();
    ::kill(run->pid(), SIGTERM);
    ::kill(run->pid(), SIGINT);
    std::optional<ChildProcess::ExitStatus> status = testing::finish(*run);
    ASSERT_TRUE(status);
    // Both may be pending together; whichever the reader takes second ends it.
    EXPECT_TRUE(status->code == 128 + SIGINT || status->code == 128 + SIGTERM)
        << status->text() << "\n" << run->error_output();
  }
}

// A proxy's scripts write for the player's eyes only: with its output gone, it
// serves on.
TEST(ProgramEntryTest, AProxyWhoseOutputIsGoneServesOn) {
  FakeGame game;
  InstalledProgram program;
  testing::install_script_text(program.resources(), "browser-request.lua",
                               "return function(r) print('serving ' .. r.request_path) io.stdout:flush()\n"
                               "return 'served ' .. r.request_path, r.request_path, 'text/plain' end");
  const int port = testing::free_loopback_port();
  ChildProcess::Setup setup;
  setup.output = ChildProcess::Output::ClosedPipe;
  std::unique_ptr<ChildProcess> run =
      program.start({}, {{"LANTERNHOP_PORT", std::to_string(port)}, {"LANTERNHOP_SERVER", game.base_url()}}, setup);
  ASSERT_TRUE(testing::wait_until_alive(*run, port)) << run->error_output();
  const std::string cookie = game.session_cookie();
  for (const std::string path : {"/one.php", "/two.php"}) {
    EXPECT_EQ(reply_body(TestBrowser::exchange(
                  port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n\r\n")),
              "served " + path);
  }
  EXPECT_EQ(shut_down_with_key(port), "<html><body><p style=\"color: green\">Closing.</p></body></html>");
  std::optional<ChildProcess::ExitStatus> status = testing::finish(*run);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "exit code 0") << run->error_output();
}

// "Max open files  <soft>  <hard>  files" of a running process.
std::string open_file_limits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    auto values = regex_groups("^Max open files +([0-9]+) +([0-9]+)", line);
    if (!values.empty()) return values[0][0] + " " + values[0][1];
  }
  return "no limit line";
}

TEST(ProgramEntryTest, TheProgramRaisesItsSoftLimitOfOpenFilesToTheHardOne) {
  InstalledProgram program;
  const int port = testing::free_loopback_port();
  std::unique_ptr<ChildProcess> run =
      program.start({}, {{"LANTERNHOP_PORT", std::to_string(port)}, {"LANTERNHOP_USE_HTTP10", "0"}},
                    ChildProcess::Setup{.openFiles = 64, .openFilesHard = 256});
  ASSERT_TRUE(testing::wait_until_alive(*run, port)) << run->output() << run->error_output();
  EXPECT_EQ(open_file_limits(run->pid()), "256 256");
}

TEST(ProgramEntryTest, WithoutTheShippedScriptsItWarnsMakesNothingAndEndsAtTheMissingLogFolder) {
  InstalledProgram program(InstalledProgram::Contents::Empty);
  std::unique_ptr<ChildProcess> run = program.start({}, {{"LANTERNHOP_USE_HTTP10", "0"}});
  std::optional<ChildProcess::ExitStatus> status = testing::finish(*run);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "exit code 0") << "a failed start still ends well";

  std::vector<std::string> lines = output_lines(run->output());
  ASSERT_EQ(lines.size(), 4u) << run->output();
  EXPECT_EQ(lines[0], "WARNING: Trying to start without required files in the \"scripts\" directory.");
  EXPECT_EQ(lines[1], "WARNING:   Did you unzip the files correctly?");
  EXPECT_EQ(lines[2].rfind("DEBUG: runLanternhop exception: ", 0), 0u) << lines[2];
  EXPECT_NE(lines[2].find("logs/info/files-downloaded.txt"), std::string::npos) << "the first text log opened";
  EXPECT_EQ(lines[3], "INFO: Done! (main finished)");
  EXPECT_TRUE(fs::is_empty(program.resources())) << "no directory made";
  EXPECT_EQ(run->error_output(), "");
}

TEST(ProgramEntryTest, AnUnreadablePortEndsProxyModeOnlyOnceTheServersStateIsMade) {
  for (const char* value : {"abc", ""}) {
    SCOPED_TRACE(std::string("LANTERNHOP_PORT=\"") + value + "\"");
    FakeGameServer probed;
    InstalledProgram program;
    // LANTERNHOP_USE_HTTP10 unset: the connection probe runs, against the built-in server.
    std::unique_ptr<ChildProcess> run =
        program.start({}, {{"LANTERNHOP_PORT", value}, {"LANTERNHOP_BUILTIN_SERVER_URL", probed.url("/")}});
    std::optional<ChildProcess::ExitStatus> status = testing::finish(*run);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "exit code 0");

    std::vector<std::string> lines = output_lines(run->output());
    ASSERT_GE(lines.size(), 3u) << run->output();
    EXPECT_EQ(lines[0], "INFO: Starting...");
    EXPECT_EQ(lines[lines.size() - 2],
              "DEBUG: runLanternhop exception: Internal error: read_e error: for type Maybe Integer: (\"" +
                  std::string(value) + "\",Nothing)");
    EXPECT_EQ(lines.back(), "INFO: Done! (main finished)");
    EXPECT_EQ(run->output().find("Shutting down."), std::string::npos);
    // What start-up made before the port was first asked for.
    EXPECT_TRUE(fs::exists(program.resources() / "logs/info/http-log.txt"));
    EXPECT_TRUE(fs::exists(program.data_directory() / "logs/chat/chat-log.sqlite3"));
    EXPECT_GE(probed.requests().size(), 1u) << "the connection probe ran";
  }
}

}  // namespace
}  // namespace lanternhop
