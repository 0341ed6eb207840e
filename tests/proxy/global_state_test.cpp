/*
 * Starts the program's shared state in a temporary place and checks what it creates: the text
 * logs, the chat log database with its writer, the choice of slow connections and the first time
 * values. Setup takes the settings, a probe function and the text log directory, which must
 * already exist. Chat actions go through a queue to one writer, and the tests query through that
 * same queue, so they see the effect of what was queued before.
 */
#include "proxy/global_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "foundation/chat_log_writer.h"
#include "foundation/database_access.h"
#include "foundation/text_log_file.h"
#include "support/database_query.h"
#include "support/console_capture.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

namespace fs = std::filesystem;
using testing::ConsoleCapture;
using testing::query_through_writer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TextRows;

// A data directory and a text-log directory of their own for each start.
struct StartPlace {
  // dir is declared before data, so its path is ready when the variable is set, and the variable
  // is restored before the directory goes away.
  StartPlace() : data("LANTERNHOP_DIRECTORY", dir.str().c_str()) { fs::create_directories(textLogs()); }
  fs::path textLogs() const { return dir.path() / "logs" / "info"; }
  TempDir dir;
  ScopedEnv data;
};

// Passed where the setting must decide alone: if setup calls the probe, the exception fails the
// test.
bool no_probe_expected() { throw std::logic_error("the connection probe ran"); }

TEST(GlobalStateTest, BuildsTheProcessRecord) {
  StartPlace place;
  ScopedEnv http10("LANTERNHOP_USE_HTTP10", "1");
  EnvironmentSettings settings;
  settings.launchBrowser = false;
  // The start time is not passed in, so it is bracketed by two clock readings. The recorded update
  // time must lie 60000 s before some moment between them.
  auto before = std::chrono::system_clock::now();
  GlobalRefStuff global = setup_global_state(settings, no_probe_expected, place.textLogs());
  auto after = std::chrono::system_clock::now();

  EXPECT_EQ(global.timingDepth.get(), 0);
  EXPECT_FALSE(global.luaScriptingBlocked.get());
  for (const char* name : {"files-downloaded.txt", "timing-log.txt", "lua-log.txt", "http-log.txt"})
    EXPECT_TRUE(fs::exists(place.textLogs() / name)) << name;
  EXPECT_EQ(fs::file_size(place.textLogs() / "lua-log.txt"), 0u);
  EXPECT_EQ(global.luaLog->path(), place.textLogs() / "lua-log.txt");
  EXPECT_TRUE(global.useSlowHttp.get());
  EXPECT_FALSE(global.environmentSettings.launchBrowser);
  Time last = global.lastDataFileUpdate.get();
  EXPECT_LE(before - std::chrono::seconds(60000), last);
  EXPECT_LE(last, after - std::chrono::seconds(60000));

  EXPECT_TRUE(fs::exists(place.dir.path() / "logs" / "chat" / "chat-log.sqlite3"));
  // sqlite_sequence is SQLite's own bookkeeping table for AUTOINCREMENT columns, so it is left out
  // of the comparison.
  TextRows tables = query_through_writer(global.queueChatLogAction,
                                         "SELECT name FROM sqlite_master WHERE type = 'table' AND name <> "
                                         "'sqlite_sequence' ORDER BY name");
  EXPECT_EQ(tables, (TextRows{{"oldchat"}, {"other"}, {"private"}, {"public"}, {"unrecognized"}}));
}

TEST(GlobalStateTest, SecretKeysAre32HexDigitsAndDiffer) {
  std::string a = make_secret_key();
  std::string b = make_secret_key();
  // 32 digits of 4 bits each make 128 bits, enough that two random keys will not be equal by
  // chance in practice.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

TEST(GlobalStateTest, SlowHttpProbeRunsOnlyWithoutAnExactSetting) {
  struct Case {
    const char* value;
    bool probe_answer;
    bool expected;
    bool probed;
    const char* why;
  };
  // For "1" and "0" the probe would answer the opposite of the expected result, so using its
  // answer would show. In the other cases the result has to equal the answer, once false and twice
  // true.
  const Case cases[] = {
      {"1", false, true, false, "exactly 1 forces slow connections"},
      {"0", true, false, false, "exactly 0 forces fast connections"},
      {nullptr, true, true, true, "unset: the probe decides"},
      {"", false, false, true, "empty: the probe decides"},
      {"true", true, true, true, "other texts: the probe decides"},
  };
  for (const Case& c : cases) {
    StartPlace place;  // each start opens a chat-log database of its own
    ScopedEnv http10("LANTERNHOP_USE_HTTP10", c.value);
    bool probed = false;
    GlobalRefStuff global = setup_global_state(
        EnvironmentSettings{},
        [&] {
          probed = true;
          return c.probe_answer;
        },
        place.textLogs());
    EXPECT_EQ(global.useSlowHttp.get(), c.expected) << c.why;
    EXPECT_EQ(probed, c.probed) << c.why;
  }
}

TEST(GlobalStateTest, MissingTextLogDirectoryEndsTheStart) {
  StartPlace place;
  ScopedEnv http10("LANTERNHOP_USE_HTTP10", "0");
  // The parent directory exists but "missing" does not, so setup must fail and not create the log
  // directory by itself.
  EXPECT_ANY_THROW(setup_global_state(EnvironmentSettings{}, no_probe_expected, place.dir.path() / "missing"));
}

TEST(GlobalStateTest, ChatRepliesReachTheDatabaseAndAFailedActionDoesNotStopTheWriter) {
  StartPlace place;
  ScopedEnv http10("LANTERNHOP_USE_HTTP10", "0");
  GlobalRefStuff global = setup_global_state(EnvironmentSettings{}, no_probe_expected, place.textLogs());
  // Logging a reply finds the writer's queue through globalRefs, so nothing else in the reference
  // is filled in.
  RefType ref;
  ref.globalRefs = global;

  ConsoleCapture console;
  // Queued before the two replies, so their rows can appear only if the writer outlives the
  // exception. The capture already exists at this point, or the warning could be missed.
  global.queueChatLogAction([](Database&) { throw std::runtime_error("bad action"); });
  // The type selects the table, and who.id becomes playerid. The next reply is not JSON and is
  // kept whole in oldchat.
  log_chat_response(ref, R"({"msgs":[{"type":"private","time":5,"msg":"hi","who":{"id":2}}]})");
  log_chat_response(ref, "<html>");
  EXPECT_EQ(query_through_writer(global.queueChatLogAction, "SELECT time, playerid, msg FROM private"),
            (TextRows{{"5", "2", "hi"}}));
  EXPECT_EQ(query_through_writer(global.queueChatLogAction, "SELECT text FROM oldchat"), (TextRows{{"<html>"}}));
  // Checked after the queries have returned, when the failing action queued ahead of them has
  // already run and printed its warning.
  EXPECT_TRUE(console.contains("WARNING: lhn:chatlogchan exception: bad action"));
}

TEST(GlobalStateTest, ReopeningTheChatLogKeepsItsRows) {
  StartPlace place;
  {
    // The inner scope closes the first connection, so the second open works on a finished file.
    // Opening has to accept tables that already exist and leave their rows alone.
    Database db = open_chat_log_database();
    db_exec(db, "INSERT INTO oldchat(text) VALUES(?);", {"kept"});
  }
  Database db = open_chat_log_database();
  auto rows = db_query(db, "SELECT text FROM oldchat");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].text(), "kept");
}

}  // namespace
}  // namespace lanternhop
