/*
 * Asks for Lua instances by request kind, script path and read flag, and checks when a new one is
 * set up and when a stored one is handed out. Pointer equality, the printed "Making lua instance"
 * lines and the number of cached instances serve as evidence. Further tests follow how long a
 * state lives, how a page loaded by a script finds the session's cache, and whether two sessions
 * can set up side by side. Copies of ref_ share one cache, while other_session() gives a context
 * with a cache of its own.
 */
#include "scripting/lua_instance_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/one_shot.h"
#include "script_test_fixture.h"
#include "scripting/host_function.h"
#include "scripting/lua_function.h"
#include "scripting/script_runs.h"
#include "support/console_capture.h"
#include "support/error_of.h"
#include "support/game_context.h"
#include "support/timing_lines.h"

namespace lanternhop {
namespace {

using testing::ConsoleCapture;
using testing::cached_lua_instances;
using testing::error_of;

constexpr const char* kScript = "scripts/s.lua";

// Unwraps a successful outcome. A failure is recorded without ending the test and gives nullptr,
// so a caller that goes on to dereference the result should assert on it first.
std::shared_ptr<LuaInstance> instance_of(const ScriptOutcome<std::shared_ptr<LuaInstance>>& outcome) {
  if (auto* failure = std::get_if<FailurePair>(&outcome)) {
    ADD_FAILURE() << "set-up failed: " << failure->message;
    return nullptr;
  }
  return std::get<std::shared_ptr<LuaInstance>>(outcome);
}

// Keeps the set-up lines in printed order and drops other output. Searching backwards from
// position 0 can match only at the start of a line, so this is a prefix test.
std::vector<std::string> making_lines(const ConsoleCapture& console) {
  std::vector<std::string> making;
  for (const std::string& line : console.lines())
    if (line.rfind("DEBUG: Making lua instance: ", 0) == 0) making.push_back(line);
  return making;
}

// Gives every test of this fixture a smallest valid script at kScript: a chunk that returns a
// function.
class LuaInstanceCacheTest : public testing::ScriptTestFixture {
 protected:
  LuaInstanceCacheTest() { write_script(kScript, "return function() end"); }
};

TEST(LuaInstanceKeyTextTest, ShowsTheFlagTheQuotedPathAndTheKind) {
  EXPECT_EQ(lua_instance_key_text({true, "scripts/lanternhop-internal/process-page.lua", ScriptRequestKind::PROCESS}),
            "(True,\"scripts/lanternhop-internal/process-page.lua\",PROCESS)");
  // Quotes inside the path get a backslash, and the byte 0xE9 appears as its decimal value, 233.
  EXPECT_EQ(lua_instance_key_text({false, "a \"b\"\xE9.lua", ScriptRequestKind::BROWSERREQUEST}),
            "(False,\"a \\\"b\\\"\\233.lua\",BROWSERREQUEST)");
}

TEST_F(LuaInstanceCacheTest, ASecondRequestWithTheSameKeyGetsTheSameInstanceWithoutASetUp) {
  ConsoleCapture console;
  auto first = instance_of(get_lua_instance(ScriptRequestKind::PROCESS, kScript, ref_));
  auto second = instance_of(get_lua_instance(ScriptRequestKind::PROCESS, kScript, ref_));
  ASSERT_NE(first, nullptr);
  // Compares the pointers, so this means the very same instance and not merely an equal one.
  EXPECT_EQ(first, second);
  EXPECT_EQ(console.lines(), std::vector<std::string>{"DEBUG: Making lua instance: (True,\"scripts/s.lua\",PROCESS)"});
  // The two inner steps are listed ahead of the set-up that contains them. The labels appear once
  // although two requests were made, so the second request timed no set-up.
  EXPECT_EQ(testing::drain_timing_labels(ref_),
            (std::vector<std::string>{":setup lua: scripts/s.lua", ":do lua loading code: scripts/s.lua",
                                      "setup lua instance: scripts/s.lua|PROCESS"}));
}

TEST_F(LuaInstanceCacheTest, EachPartOfTheKeyMakesAnInstanceOfItsOwn) {
  ConsoleCapture console;
  // A copy that differs in the flag alone. It still refers to the same session, which is why its
  // instance counts among the four found through ref_ below.
  RefType unreadable = ref_;
  unreadable.canReadState = false;
  write_script("scripts/t.lua", "return function() end");
  auto plain = instance_of(get_lua_instance(ScriptRequestKind::CHAT, kScript, unreadable));
  auto readable = instance_of(get_lua_instance(ScriptRequestKind::CHAT, kScript, ref_));
  auto other_kind = instance_of(get_lua_instance(ScriptRequestKind::BOTSCRIPT, kScript, ref_));
  auto other_path = instance_of(get_lua_instance(ScriptRequestKind::CHAT, "scripts/t.lua", ref_));
  // Each of these pairs differs in one part of the key: first the flag, then the kind, then the
  // path. A part left out of the key would make its pair equal.
  EXPECT_NE(plain, readable);
  EXPECT_NE(readable, other_kind);
  EXPECT_NE(readable, other_path);
  EXPECT_EQ(making_lines(console), (std::vector<std::string>{
                                       "DEBUG: Making lua instance: (False,\"scripts/s.lua\",CHAT)",
                                       "DEBUG: Making lua instance: (True,\"scripts/s.lua\",CHAT)",
                                       "DEBUG: Making lua instance: (True,\"scripts/s.lua\",BOTSCRIPT)",
                                       "DEBUG: Making lua instance: (True,\"scripts/t.lua\",CHAT)",
                                   }));
  EXPECT_EQ(cached_lua_instances(ref_), 4u);
  EXPECT_EQ(instance_of(get_lua_instance(ScriptRequestKind::CHAT, kScript, unreadable)), plain)
      << "the flag false again finds its own instance";
}

TEST_F(LuaInstanceCacheTest, AFailedSetUpIsNotStoredSoTheNextRequestTriesAgain) {
  struct Case {
    const char* why;
    const char* script;  // nullptr: no file
    bool raised;
  };
  const Case cases[] = {
      {"a syntax error gives a failure pair", "x = = 1", false},
      {"a missing file raises", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Clears away the script written by the fixture or by the case before, so that the case
    // without a script really finds no file.
    std::filesystem::remove(kScript);
    if (c.script) write_script(kScript, c.script);
    ConsoleCapture console;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (c.raised) {
        // error_of turns the exception into text, and "(no error)" is what it gives when nothing
        // was thrown. The wording of the error does not matter here.
        EXPECT_NE(error_of([&] { get_lua_instance(ScriptRequestKind::PROCESS, kScript, ref_); }), "(no error)");
      } else {
        auto outcome = get_lua_instance(ScriptRequestKind::PROCESS, kScript, ref_);
        ASSERT_TRUE(std::holds_alternative<FailurePair>(outcome));
        EXPECT_EQ(std::get<FailurePair>(outcome).message.rfind("error 3 loading code (scripts/s.lua):\n", 0), 0u);
      }
    }
    // Two attempts must print two lines; a remembered failure would leave one.
    EXPECT_EQ(making_lines(console).size(), 2u) << "the set-up ran for each request";
    EXPECT_EQ(cached_lua_instances(ref_), 0u);
  }
  // The last case removed the file, so it has to be written anew before the final request can
  // succeed.
  write_script(kScript, "return function() end");
  EXPECT_NE(instance_of(get_lua_instance(ScriptRequestKind::PROCESS, kScript, ref_)), nullptr)
      << "once mended, the script is set up";
}

TEST_F(LuaInstanceCacheTest, AfterTheCacheIsClearedTheNextRequestMakesANewInstance) {
  ConsoleCapture console;
  auto before = instance_of(get_lua_instance(ScriptRequestKind::PROCESS, kScript, ref_));
  clear_lua_instances(ref_);
  auto after = instance_of(get_lua_instance(ScriptRequestKind::PROCESS, kScript, ref_));
  EXPECT_NE(before, after);
  EXPECT_EQ(making_lines(console).size(), 2u);
  // The old instance stays usable by whoever still holds it.
  std::lock_guard lock(before->lock());
  // The set-up leaves one value on the stack, and clearing the cache has not disturbed it. The
  // state is read with the instance's lock held.
  EXPECT_EQ(lua::gettop(before->state()), 1);
}

TEST_F(LuaInstanceCacheTest, AStateIsClosedOnceNothingReachesItAnyMore) {
  // Each open request state holds a handle for each of its program functions and
  // for the two that take its output (writes and flushes).
  const std::size_t before = live_function_handles();
  {
    // A session of its own inside this block, so that its data goes away at the closing brace and
    // the last check can observe that.
    RefType session = other_session();
    auto instance = instance_of(get_lua_instance(ScriptRequestKind::PROCESS, kScript, session));
    ASSERT_NE(instance, nullptr);
    // By the count given above, 25 program functions and the two output handles. The number has to
    // follow when a program function is added or removed.
    EXPECT_EQ(live_function_handles(), before + 27);
    clear_lua_instances(session);
    EXPECT_EQ(live_function_handles(), before + 27) << "still held by the caller";
    instance.reset();
    EXPECT_EQ(live_function_handles(), before) << "closed with the cache emptied and the call over";
    // Fills the cache again and drops the returned pointer at once. The session's cache is now the
    // sole owner, so the state can close only when the session's data goes.
    instance_of(get_lua_instance(ScriptRequestKind::PROCESS, kScript, session));
  }
  EXPECT_EQ(live_function_handles(), before) << "closed with the session's data: the state's functions do not "
                                                "keep the session's instance map alive";
}

TEST_F(LuaInstanceCacheTest, APageAScriptLoadsIsProcessedWithTheSessionsOwnInstances) {
  // The page road runs process-page.lua with the context the script hands it.
  write_script("scripts/t.lua", "return function() end");
  ref_.processingRefs.processRequest = [](const RefType& scriptContext, const Uri& uri,
                                          const std::optional<FormParams>&) {
    // Uses the context handed in by the script, not ref_, because the point is that this context
    // leads to the session's cache.
    auto nested = get_lua_instance(ScriptRequestKind::PROCESS, "scripts/t.lua", scriptContext);
    auto result = std::make_shared<ProcessedResult>(ProcessedResult::processed(
        std::holds_alternative<FailurePair>(nested) ? "failed" : "processed", uri, {}, 200));
    return std::function<std::shared_ptr<ProcessedResult>()>([result] { return result; });
  };
  // The submit function returns another function, and calling that one gives the page's text,
  // hence the second pair of parentheses.
  write_script(kScript, "return function() return lanternhopcore_async_submit_page('GET', '/town.php')() end");
  ScriptOutcome<LuaResults> outcome = run_lua_script_file(ScriptRequestKind::BROWSERREQUEST, kScript, ref_,
                                                          [](LuaState state) { push_string_table(state, {}); });
  // The message after << is evaluated only if the assertion fails. On success,
  // std::get<FailurePair> would throw.
  ASSERT_TRUE(std::holds_alternative<LuaResults>(outcome)) << std::get<FailurePair>(outcome).message;
  ASSERT_FALSE(std::get<LuaResults>(outcome).empty());
  EXPECT_EQ(std::get<LuaResults>(outcome)[0], "processed");
  // One is kScript under BROWSERREQUEST, the other is scripts/t.lua under PROCESS.
  EXPECT_EQ(cached_lua_instances(ref_), 2u) << "the page's instance went into the session's cache";
}

TEST_F(LuaInstanceCacheTest, TwoSessionsSetUpAtTheSameTime) {
  // Each set-up loads a page whose request waits until the other set-up has
  // asked for its own: set-ups run one after the other would never meet.
  OneShot<bool> first_arrived, second_arrived;
  // Builds a request function that reports its own arrival and then waits for the other side. Both
  // sides hold copies of the two OneShots, so the test relies on copies sharing one slot. The
  // arrival must be filled before the wait; in the reverse order both sides would sit out the full
  // time.
  auto meeting = [](OneShot<bool> mine, OneShot<bool> other) -> ProcessRequestFn {
    return [mine, other](const RefType&, const Uri& uri, const std::optional<FormParams>&) {
      mine.fill(true);
      // The limit turns set-ups that block each other into a failure: the page then reads "alone",
      // and the script raises an error instead of returning its function.
      bool met = other.wait_for(std::chrono::seconds(60)).has_value();
      auto result = std::make_shared<ProcessedResult>(ProcessedResult::processed(met ? "met" : "alone", uri, {}, 200));
      return std::function<std::shared_ptr<ProcessedResult>()>([result] { return result; });
    };
  };
  write_script(kScript,
               "local page = lanternhopcore_async_submit_page('GET', '/meet.php')()\n"
               "if page ~= 'met' then error('set up alone') end\n"
               "return function() end");
  RefType first = ref_;
  first.processingRefs.processRequest = meeting(first_arrived, second_arrived);
  RefType second = other_session();
  second.processingRefs.processRequest = meeting(second_arrived, first_arrived);

  ConsoleCapture console;
  // Both start as failures, so an outcome that was never assigned cannot pass for a success.
  ScriptOutcome<std::shared_ptr<LuaInstance>> first_outcome = FailurePair{}, second_outcome = FailurePair{};
  // The thread writes second_outcome and the main thread first_outcome. Neither is read until
  // after the join, so no lock is needed.
  std::thread other([&] { second_outcome = get_lua_instance(ScriptRequestKind::BOTSCRIPT, kScript, second); });
  first_outcome = get_lua_instance(ScriptRequestKind::BOTSCRIPT, kScript, first);
  other.join();
  EXPECT_NE(instance_of(first_outcome), nullptr);
  EXPECT_NE(instance_of(second_outcome), nullptr);
  EXPECT_EQ(cached_lua_instances(first), 1u);
  EXPECT_EQ(cached_lua_instances(second), 1u);
}

}  // namespace
}  // namespace lanternhop
