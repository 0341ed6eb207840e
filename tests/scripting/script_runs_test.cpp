/*
 * Page, chat, browser and bot scripts are run through their entry points, and the tests check the
 * results, failure messages, console lines and the Lua state left behind. A test writes a script;
 * the first run makes an instance for it, and later runs of the same session reuse that instance
 * and its globals. A run builds the request table, calls the script's function and checks the
 * results, giving a value or a FailurePair of message and traceback. Calls into one instance take
 * turns under its lock, and one that ran out of memory is dropped and replaced.
 */
#include "scripting/script_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/one_shot.h"
#include "scripting/lua_instance_cache.h"
#include "script_test_fixture.h"
#include "support/console_capture.h"
#include "support/error_of.h"
#include "support/lua_test_state.h"
#include "support/timing_lines.h"

namespace lanternhop {
namespace {

using testing::ConsoleCapture;
using testing::error_of;
using testing::ProcessorDouble;

// A Lua function that shows a request table as "key=value;..." in key order.
constexpr const char* kRender =
    "local function render(r) local keys = {} for k in pairs(r) do keys[#keys + 1] = k end table.sort(keys) "
    "local parts = {} for i, k in ipairs(keys) do parts[i] = k .. '=' .. r[k] end "
    "return table.concat(parts, ';') end\n";

// The result refers into `outcome`. When that is a temporary, as in success(process()), the
// reference ends with the full expression, so callers copy the value or use it at once.
template <class T>
const T& success(const ScriptOutcome<T>& outcome) {
  // A reference must be returned even after a failure, so an empty T stands in for the value.
  // ADD_FAILURE marks the test as failed but lets it go on.
  static const T nothing{};
  if (auto* failure = std::get_if<FailurePair>(&outcome)) {
    ADD_FAILURE() << "failed: " << failure->message;
    return nothing;
  }
  return std::get<T>(outcome);
}

// The counterpart of success() returns a copy, so its result may outlive the outcome it came from.
// If the run succeeded, the test is marked failed and an empty pair comes back.
template <class T>
FailurePair failure(const ScriptOutcome<T>& outcome) {
  if (!std::holds_alternative<FailurePair>(outcome)) {
    ADD_FAILURE() << "succeeded";
    return {};
  }
  return std::get<FailurePair>(outcome);
}

std::vector<std::string> lines_starting(const ConsoleCapture& console, const std::string& start) {
  std::vector<std::string> found;
  // rfind with position 0 can match just at the beginning of the line, which makes it a test for a
  // prefix.
  for (const std::string& line : console.lines())
    if (line.rfind(start, 0) == 0) found.push_back(line);
  return found;
}

class ScriptRunsTest : public testing::ScriptTestFixture {
 protected:
  // Makes `body` the request function of the script, in a fresh state.
  void request_function(const std::string& path, const std::string& body) {
    write_script(path, std::string(kRender) + "return function(r)\n" + body + "\nend");
    clear_lua_instances(ref_);
  }
  ScriptOutcome<std::string> process(const std::string& page = "page") {
    return run_process_page_script(ref_, parse_uri_ref("/main.php"), parse_uri_ref("/main.php"), page, {});
  }
  // The session is a parameter because the tests run chat scripts from several threads and with
  // replaced page loads.
  ScriptOutcome<ScriptReply> chat(const RefType& ref, const std::string& uri = "/newchatmessages.php") {
    return run_chat_request_script(ref, parse_uri_ref(uri), {});
  }
};

TEST_F(ScriptRunsTest, APageScriptMustGiveExactlyOneString) {
  const std::string page("<b>\0caf\xE9</b>", 11);
  struct Case {
    const char* why;
    std::string body;
    ScriptOutcome<std::string> outcome;
  };
  // Strings and numbers count as text; anything else is listed as Nothing. "return nil" therefore
  // gives [Nothing], one value that is no text, while an empty body gives [], no value at all.
  // Both fail, as does a good first value with a second one behind it.
  const Case cases[] = {
      {"the page argument comes back byte for byte", "return r.text", page},
      {"a number gives its text", "return 12", std::string("12")},
      {"nothing", "", FailurePair{"Lua process call error, return values = []", ""}},
      {"a second value that is no string", "return 'ok', true",
       FailurePair{"Lua process call error, return values = [Just \"ok\",Nothing]", ""}},
      {"nil", "return nil", FailurePair{"Lua process call error, return values = [Nothing]", ""}},
      {"bytes above 127 in the list are shown by their code", "return 'a\\233', 'b'",
       FailurePair{"Lua process call error, return values = [Just \"a\\233\",Just \"b\"]", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    request_function(kProcessPageScript, c.body);
    EXPECT_EQ(process(page), c.outcome);
  }
}

// Collections of a request state wait for more garbage than Lua's own pace would,
// but they still come: a script that leaves 2 MB behind on every run keeps its state
// within a few runs' worth.
TEST_F(ScriptRunsTest, ARequestStatesGarbageIsStillCollected) {
  // The counter n is a global that lives on between runs, so the 2000 strings of a run differ from
  // each other and from earlier ones. Equal strings would be a single object in Lua and leave
  // hardly any garbage.
  request_function(kProcessPageScript,
                   "if r.text == 'held' then return tostring(math.floor(collectgarbage('count'))) end\n"
                   "local t = {} for i = 1, 2000 do n = (n or 0) + 1 t[i] = string.rep('x', 1000) .. n end return 'ok'");
  for (int run = 0; run < 30; ++run) ASSERT_EQ(success(process("garbage")), "ok");
  // The last run allocates next to nothing and reports the kilobytes the state holds. Thirty runs
  // left about 60 MB behind, so staying under 16 MiB is possible only if collections took place in
  // between.
  const std::string heldKilobytes = success(process("held"));
  EXPECT_LT(std::stoi(heldKilobytes), 16 * 1024) << heldKilobytes << " KB held after 60 MB of garbage";
}

TEST_F(ScriptRunsTest, ChatAndBrowserScriptsMustGiveExactlyThreeStrings) {
  struct Case {
    const char* why;
    bool browser;
    std::string body;
    ScriptOutcome<ScriptReply> outcome;
  };
  // The count and the type are checked, not the content: the second value is kept as text even if
  // it is no URI. The failure message lists the values found and names the kind of request.
  const Case cases[] = {
      {"body, URI and content type", false, "return 'b\\0ody', '/x.php', 'text/plain'",
       ScriptReply{std::string("b\0ody", 5), "/x.php", "text/plain"}},
      {"a second value that is no URI is not checked", false, "return 'body', 'not a uri at all', 'text/html'",
       ScriptReply{"body", "not a uri at all", "text/html"}},
      {"numbers count as strings", true, "return 1, 2, 3", ScriptReply{"1", "2", "3"}},
      {"four strings", false, "return 'a', 'b', 'c', 'd'",
       FailurePair{"Lua chat request call error, return values = [Just \"a\",Just \"b\",Just \"c\",Just \"d\"]", ""}},
      {"a nil among three", true, "return 'a', nil, 'c'",
       FailurePair{"Lua browser request call error, return values = [Just \"a\",Nothing,Just \"c\"]", ""}},
      {"nothing", true, "", FailurePair{"Lua browser request call error, return values = []", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    request_function(c.browser ? kBrowserRequestScript : kChatRequestScript, c.body);
    ScriptOutcome<ScriptReply> outcome =
        c.browser ? run_browser_request_script(ref_, parse_uri_ref("/main.php"), {}, "GET") : chat(ref_);
    EXPECT_EQ(outcome, c.outcome);
  }
  request_function(kChatRequestScript, "return 'body', 'not a uri at all', 'text/html'");
  // Parsing is put off until uri() is called, so a reply with a bad URI still counts as a success
  // of the run.
  EXPECT_THROW(success(chat(ref_)).uri(), UriParseError) << "only a caller that uses the URI meets the error";
}

TEST_F(ScriptRunsTest, TheRequestTableCarriesTheKindsFieldsTheTextAndTheParameters) {
  // The second value holds a quote, a blank and a byte above 127, so its shown form tests both
  // kinds of escape: \" for the quote and the decimal \233 for byte E9.
  const FormParams params = {{"graf", "/who"}, {"pwd", "x \"q\" \xE9"}};
  const std::string shown_params = "raw_input_params=[(\"graf\",\"/who\"),(\"pwd\",\"x \\\"q\\\" \\233\")]";

  request_function(kProcessPageScript, "return render(r)");
  // The two URIs differ by a bare question mark to show which one fills which fields. The first
  // gives requestpath and an empty requestquery; the second gives path and the query "?", so an
  // empty query and none at all stay distinct.
  EXPECT_EQ(success(run_process_page_script(ref_, parse_uri_ref("/main.php"), parse_uri_ref("/main.php?"), "the page",
                                            params)),
            "path=/main.php;query=?;" + shown_params + ";requestpath=/main.php;requestquery=;text=the page");

  request_function(kChatRequestScript, "return render(r), '/u', 'text/plain'");
  // The query reaches the script with its question mark and its escapes undecoded, %2F staying
  // %2F, and the fragment #top appears nowhere.
  EXPECT_EQ(success(run_chat_request_script(ref_, parse_uri_ref("/submitnewchat.php?graf=%2Fwho#top"), params)).body,
            shown_params + ";request_path=/submitnewchat.php;request_query=?graf=%2Fwho;text=");

  request_function(kBrowserRequestScript, "return render(r), '/u', 'text/plain'");
  EXPECT_EQ(success(run_browser_request_script(ref_, parse_uri_ref("/inventory.php?which=2"), {}, "POST")).body,
            "raw_input_params=[];request_path=/inventory.php;request_query=?which=2;request_type=POST;text=");

  // A bot script's results are dropped, so it shows its table through a page load.
  write_script("bot.lua", std::string(kRender) +
                              "return function(r) lanternhopcore_async_submit_page('POST', '/seen.php', "
                              "{{key = 'table', value = render(r)}}) end");
  // The script passes its rendered table as a parameter of a page load, which the processor double
  // records. The table holds just the parameters and the text, as no URI belongs to a bot run.
  run_bot_script(ref_, "bot.lua");
  ASSERT_EQ(processor_.requests().size(), 1u);
  EXPECT_EQ(processor_.requests()[0].params, (FormParams{{"table", "raw_input_params=[];text="}}));
}

TEST_F(ScriptRunsTest, AFailingCallGivesItsMessageAndTracebackAndLeavesTheInstanceUsable) {
  request_function(kChatRequestScript,
                   "if r.request_query == '?fail' then\n  local t = nil\n  return t.x\nend\n"
                   "return 'body', '/u', 'text/plain'");
  ConsoleCapture console;
  // The query picks the failing branch, so one script and one instance serve both the failing call
  // and the good one after it.
  FailurePair failed = failure(chat(ref_, "/newchatmessages.php?fail"));
  const std::string lua_message =
      "[string \"local function render(r) local keys = {} fo...\"]:5: attempt to index "
      "local 't' (a nil value)";
  EXPECT_EQ(failed.message, "error running code (scripts/lanternhop-internal/chat-request.lua):\n" + lua_message);
  EXPECT_EQ(failed.traceback.rfind("\nstack traceback:", 0), 0u) << failed.traceback;
  // The top of 2 is the error handler, which stays at the bottom of the stack, and the error value
  // above it. The line about making the instance comes first because the helper had cleared the
  // cache.
  EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                 "DEBUG: Making lua instance: (True,\"" + std::string(kChatRequestScript) + "\",CHAT)",
                                 "lua-call error!", "lua-call error, top = 2", "lua-call error: " + lua_message,
                                 "call-traceback: " + failed.traceback}));
  console.clear();
  EXPECT_EQ(success(chat(ref_)).body, "body");
  // Silence also shows that the instance was reused, since making a new one would have printed its
  // own line.
  EXPECT_TRUE(console.lines().empty()) << "no \"ERROR: Lua top is\" line after a failed call";
}

TEST_F(ScriptRunsTest, AnErrorInTheProgramsOwnStepsFailsThatRunAndLeavesTheStateAsItWas) {
  // Asked with "?sabotage", each script makes the program's next steps on its
  // state raise a Lua error; "?fail" makes the script itself fail.
  struct Case {
    const char* why;
    std::string script;
    std::string message;
  };
  // Both sabotages fire once and then undo themselves, so the run after the failed one can show
  // that the state is whole. The __index function removes its metatable and restores the saved
  // function before it raises. In the second script three finalizers must run in turn: the
  // holder's leaves a proxy, that one's leaves another, and the third is the failing one, which
  // clears `armed` first.
  const Case cases[] = {
      {"_G's __index raises while the program reads the stored request function",
       "return function(r)\n"
       "  if r.request_query == '?sabotage' then\n"
       "    local saved = lanternhop_stored_wrapped_function\n"
       "    lanternhop_stored_wrapped_function = nil\n"
       "    setmetatable(_G, {__index = function()\n"
       "      setmetatable(_G, nil)\n"
       "      lanternhop_stored_wrapped_function = saved\n"
       "      error('no request function today', 0)\n"
       "    end})\n"
       "  elseif r.request_query == '?fail' then error('the script failed', 0) end\n"
       "  return 'body', '/u', 'text/plain'\n"
       "end",
       "no request function today"},
      {"a finalizer fails in the collector step of the program's first allocation, the request table",
       "armed, holder = false, false\n"
       "local function failing() if armed then armed = false error('finalizer failed', 0) end end\n"
       "-- Lua collects as each call returns, this run's and the protected steps' around\n"
       "-- it: each finalizes one link, and the failing one is left to the next run.\n"
       "local function link(next) return function() getmetatable(newproxy(true)).__gc = next end end\n"
       "return function(r)\n"
       "  if r.request_query == '?sabotage' then\n"
       "    holder = newproxy(true)\n"
       "    getmetatable(holder).__gc = link(link(failing))\n"
       "    -- Every allocation and call from here on runs a whole collection: the full\n"
       "    -- one brings the threshold down to nothing, whatever the heap holds.\n"
       "    collectgarbage('setpause', 0)\n"
       "    collectgarbage('setstepmul', 1000000)\n"
       "    collectgarbage('collect')\n"
       "    holder = nil\n"
       "    armed = true\n"
       "  elseif r.request_query == '?fail' then error('the script failed', 0) end\n"
       "  return 'body', '/u', 'text/plain'\n"
       "end",
       "finalizer failed"},
  };
  const std::string failed_run = "error running code (" + std::string(kChatRequestScript) + "):\n";
  const ScriptReply body{"body", "/u", "text/plain"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    write_script(kChatRequestScript, c.script);
    clear_lua_instances(ref_);
    // The sabotaging call itself must succeed; it merely prepares the state, and the harm shows in
    // the next run.
    EXPECT_EQ(success(chat(ref_, "/submitnewchat.php?sabotage")), body);
    ConsoleCapture console;
    // The outcome starts as an empty failure, which differs from the expected one, so a lambda
    // that threw before assigning it can't pass the comparison.
    ScriptOutcome<ScriptReply> sabotaged = FailurePair{};
    EXPECT_EQ(error_of([&] { sabotaged = chat(ref_); }), "(no error)") << "the run's failure, not a program error";
    // The traceback is empty because the failure came before the script's function was called.
    // Text here would be left over from another call.
    EXPECT_EQ(sabotaged, (ScriptOutcome<ScriptReply>(FailurePair{failed_run + c.message, ""})));
    EXPECT_TRUE(console.contains("lua-call error: " + c.message));
    console.clear();

    // A value left on the stack by the failed run would shift the results, so comparing the whole
    // reply shows that the stack was put back.
    EXPECT_EQ(success(chat(ref_)), body) << "every result, the first included";
    // A script error now has to find the handler at its usual place on the stack. Had the failed
    // run removed or moved it, there would be no proper message and traceback here.
    FailurePair failed = failure(chat(ref_, "/submitnewchat.php?fail"));
    EXPECT_EQ(failed.message, failed_run + "the script failed") << "a failure pair, not an error in error handling";
    EXPECT_EQ(failed.traceback.rfind("\nstack traceback:", 0), 0u) << failed.traceback;
    EXPECT_TRUE(lines_starting(console, "ERROR: Lua top is ").empty()) << "the handler alone stayed on the stack";
  }
}

TEST_F(ScriptRunsTest, AScriptThatRunsOutOfMemoryFailsAndItsStateIsMadeAnewOthersGoOn) {
  // Each state counts its calls; asked for "hog", the script wants more than its allowance.
  write_script(kProcessPageScript, "calls = 0\nreturn function(r)\ncalls = calls + 1\nif r.text == 'hog' then\n" +
                                       testing::beyond_memory_allowance() + "\nend\nreturn r.text .. calls\nend");
  // A second session with the same script gets a state of its own, which shows whether the loss of
  // one state touches the other.
  const RefType other = other_session();
  ConsoleCapture console;
  EXPECT_EQ(success(process("page")), "page1");
  EXPECT_EQ(success(run_process_page_script(other, parse_uri_ref("/main.php"), parse_uri_ref("/main.php"), "other", {})),
            "other1");

  const std::string message = "the script ran out of memory (a script may hold 256 MiB)";
  // Lua doesn't call the error handler when memory runs out, so the message comes from the program
  // and the traceback stays empty.
  EXPECT_EQ(process("hog"), (ScriptOutcome<std::string>(
                                FailurePair{"error running code (" + std::string(kProcessPageScript) + "):\n" + message, ""})))
      << "no handler ran, so no traceback, and none of an earlier call";
  const std::string key = "(True,\"" + std::string(kProcessPageScript) + "\",PROCESS)";
  // The instance is made twice, once for each session, under keys that print alike, but dropped
  // once.
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"DEBUG: Making lua instance: " + key,
                                                        "DEBUG: Making lua instance: " + key, "lua-call error!",
                                                        "lua-call error, top = 2", "lua-call error: " + message,
                                                        "DEBUG: Dropping lua instance: " + key}));

  // The counter tells the states apart. The old one had counted "page" and "hog" and would answer
  // page3, while a new one starts again at page1.
  EXPECT_EQ(success(process("page")), "page1") << "the same key runs in a new state";
  EXPECT_EQ(success(run_process_page_script(other, parse_uri_ref("/main.php"), parse_uri_ref("/main.php"), "other", {})),
            "other2")
      << "the other session's state went on untouched";
}

TEST_F(ScriptRunsTest, ACallWaitingForAStateThatRunsOutOfMemoryRunsInANewOne) {
  // The first call holds the state inside its page load until the test lets it go,
  // then wants more than its allowance; the second waits for the state meanwhile.
  OneShot<bool> first_inside, release;
  ref_.processingRefs.processRequest = [&](const RefType&, const Uri& uri, const std::optional<FormParams>&) {
    first_inside.fill(true);
    // The wait has a bound, so a test that goes wrong ends after a minute instead of hanging.
    release.wait_for(std::chrono::seconds(60));
    auto result = std::make_shared<ProcessedResult>(ProcessedResult::processed("page", uri, {}, 200));
    return std::function<std::shared_ptr<ProcessedResult>()>([result] { return result; });
  };
  write_script(kChatRequestScript, "calls = 0\nreturn function(r)\ncalls = calls + 1\n"
                                   "if r.request_query == '?hog' then\n"
                                   "lanternhopcore_async_submit_page('GET', '/x.php')()\n" +
                                       testing::beyond_memory_allowance() +
                                       "\nend\nreturn 'call ' .. calls, '/u', 'text/plain'\nend");
  ConsoleCapture console;
  ScriptOutcome<ScriptReply> first_outcome = FailurePair{}, second_outcome = FailurePair{};
  std::thread first([&] { first_outcome = chat(ref_, "/newchatmessages.php?hog"); });
  ASSERT_TRUE(first_inside.wait_for(std::chrono::seconds(60)).has_value());
  OneShot<bool> second_started;
  std::thread second([&] {
    // This is filled before the call because the call itself blocks. It proves just that the
    // thread runs, which is why the test still has to wait a little afterwards.
    second_started.fill(true);
    second_outcome = chat(ref_);
  });
  second_started.wait();
  // Time for the second call to reach the state's lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  release.fill(true);
  // The outcomes are plain variables written by the threads, so they may be read only after both
  // joins.
  first.join();
  second.join();
  EXPECT_NE(failure(first_outcome).message.find("ran out of memory"), std::string::npos);
  // A waiting call must notice that the state it waited for has been dropped. If it simply went on
  // with that state, the counter would already stand at 1 and the answer would be "call 2".
  EXPECT_EQ(success(second_outcome).body, "call 1") << "not the exhausted state's second call";
}

TEST_F(ScriptRunsTest, ExtraValuesOfTheMainChunkAreRemovedByTheFirstRun) {
  // The last value of the main chunk becomes the request function, and 'extra' stays behind on the
  // stack below it.
  write_script(kProcessPageScript, "local calls = 0\nreturn 'extra', function(r) calls = calls + 1 return calls end");
  ConsoleCapture console;
  EXPECT_EQ(success(process()), "1");
  EXPECT_EQ(success(process()), "2") << "the script's own globals live on between calls";
  // The handler and 'extra' make a top of 2 where 1 is expected. The line appears once for two
  // runs, so the first run both reported the surplus and removed it.
  EXPECT_EQ(lines_starting(console, "ERROR: Lua top is "), std::vector<std::string>{"ERROR: Lua top is 2"});
  // The three set-up labels appear once and the three labels of a run twice, since the second run
  // finds the instance ready.
  EXPECT_EQ(
      testing::drain_timing_labels(ref_),
      (std::vector<std::string>{":setup lua: scripts/lanternhop-internal/process-page.lua",
                                ":do lua loading code: scripts/lanternhop-internal/process-page.lua",
                                "setup lua instance: scripts/lanternhop-internal/process-page.lua|PROCESS",
                                "prepare for lua code", "run lua code: scripts/lanternhop-internal/process-page.lua",
                                "retrieving results", "prepare for lua code",
                                "run lua code: scripts/lanternhop-internal/process-page.lua", "retrieving results"}));
}

TEST_F(ScriptRunsTest, AMainChunkWithoutResultsMakesEveryRunFail) {
  // The handler itself was stored as the request function; it gives back its
  // argument, the request table, every time.
  write_script(kProcessPageScript, "local x = 1");
  // One value comes back, but it is a table and no text, hence [Nothing] and not []. The second
  // run shows that the first left the stored function in place.
  for (int run = 0; run < 2; ++run)
    EXPECT_EQ(process(),
              (ScriptOutcome<std::string>(FailurePair{"Lua process call error, return values = [Nothing]", ""})));
}

// As Lua's stand-alone interpreter reads it, and the reading never fails.
TEST_F(ScriptRunsTest, AnErrorValueThatIsNoTextIsReadAsLuasOwnInterpreterReadsIt) {
  struct Case {
    const char* why;
    std::string value;
    std::string message;
  };
  // Reading the value may itself run script code through __tostring, so that step can fail too.
  // Then, and when it gives no string, the text falls back to the type's name, and the run's own
  // failure is still reported.
  const Case cases[] = {
      {"a table", "{code = 1}", "(error object is a table value)"},
      {"none at all", "", "(error object is a nil value)"},
      {"a value whose __tostring gives its text", "setmetatable({}, {__tostring = function() return 'no fight' end})",
       "no fight"},
      {"a __tostring that fails", "setmetatable({}, {__tostring = function() error('not now') end})",
       "(error object is a table value)"},
      {"a __tostring that gives no string", "setmetatable({}, {__tostring = function() return {} end})",
       "(error object is a table value)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The value is spliced between the parentheses of error, so the empty one becomes a plain
    // error() that raises nil.
    request_function(kProcessPageScript, "if r.text == 'fail' then error(" + c.value + ") end return 'fine'");
    ConsoleCapture console;
    FailurePair failed = failure(process("fail"));
    EXPECT_EQ(failed.message, "error running code (" + std::string(kProcessPageScript) + "):\n" + c.message);
    EXPECT_EQ(failed.traceback.rfind("\nstack traceback:", 0), 0u) << failed.traceback;
    EXPECT_TRUE(console.contains("lua-call error: " + c.message));
    EXPECT_EQ(success(process()), "fine") << "the instance goes on";
    EXPECT_TRUE(lines_starting(console, "ERROR: Lua top is ").empty()) << "nothing was left above the handler";
  }
}

TEST_F(ScriptRunsTest, SetUpFailuresReachTheEntryPoints) {
  write_script(kChatRequestScript, "x = = 1");
  ConsoleCapture console;
  FailurePair failed = failure(chat(ref_));
  // Code 3 is Lua's status for a syntax error. The chunk didn't compile, so nothing ran and there
  // is no traceback to give.
  EXPECT_EQ(failed.message.rfind("error 3 loading code (scripts/lanternhop-internal/chat-request.lua):\n", 0), 0u);
  EXPECT_EQ(failed.traceback, "");
  // This test wrote no page script, so the file can't be opened. That is raised to the caller,
  // unlike the syntax error above, which comes back as a FailurePair.
  EXPECT_EQ(error_of([&] { process(); }).rfind("open scripts/lanternhop-internal/process-page.lua", 0), 0u)
      << "an unreadable script is raised";
}

TEST_F(ScriptRunsTest, ABotScriptsFailureIsReturnedAndItsSetUpErrorsAreRaised) {
  ConsoleCapture console;
  write_script("bot.lua", "return function(r) return {} end");
  // The script returns a table, which would fail a page or chat run. A bot run doesn't check its
  // results, so it succeeds with them.
  EXPECT_TRUE(std::holds_alternative<LuaResults>(run_bot_script(ref_, "bot.lua")));
  write_script("failing.lua", "return function(r) error('stop') end");
  FailurePair failed = failure(run_bot_script(ref_, "failing.lua"));
  EXPECT_NE(failed.message.find("]:1: stop"), std::string::npos) << failed.message;
  EXPECT_TRUE(console.contains("lua-call error!"));
  // Only failures of the script's own code come back as a value; a script that can't be read is
  // raised, so callers have to be ready for both.
  EXPECT_NE(error_of([&] { run_bot_script(ref_, "missing.lua"); }), "(no error)");
}

TEST_F(ScriptRunsTest, FunctionsOfAStateKeepTheContextOfTheRequestThatMadeIt) {
  request_function(kBrowserRequestScript,
                   "lanternhopcore_async_submit_page('GET', '/seen.php') return 'b', '/u', 'text/plain'");
  ProcessorDouble later_processor;
  // The copy stands for the same session and so reaches the same instance, but its page loads
  // would go to another processor.
  RefType later = ref_;
  later.processingRefs.processRequest = later_processor.process_request();
  // The values are of no interest here; success() is called to mark the test as failed if a run
  // didn't work.
  success(run_browser_request_script(ref_, parse_uri_ref("/main.php"), {}, "GET"));
  success(run_browser_request_script(later, parse_uri_ref("/main.php"), {}, "GET"));
  // The function the script calls was bound to the first request when the state was made. Both
  // loads therefore arrive at the first processor, although the second run was started with the
  // other one.
  EXPECT_EQ(processor_.requests().size(), 2u);
  EXPECT_TRUE(later_processor.requests().empty());
}

TEST_F(ScriptRunsTest, TwoChatRequestsOfOneSessionRunOneAfterTheOther) {
  // The first call waits inside its page load until the test lets it go; the
  // second, started meanwhile, must not reach the script before that.
  OneShot<bool> first_inside, release;
  // Two threads may reach the counter, so it is a Cell, and update() gives each load its own
  // number: 1 for the call that waits and 2 for the one that must come later.
  Cell<int> loads{0};
  ref_.processingRefs.processRequest = [&](const RefType&, const Uri& uri, const std::optional<FormParams>&) {
    int load = loads.update([](int n) { return n + 1; });
    if (load == 1) {
      first_inside.fill(true);
      release.wait_for(std::chrono::seconds(60));
    } else {
      // Release is filled by the test before the first call can finish, so a second load that
      // finds it unfilled has overlapped with the first.
      EXPECT_TRUE(release.is_filled()) << "the second call ran while the first held the instance";
    }
    auto result = std::make_shared<ProcessedResult>(ProcessedResult::processed("page", uri, {}, 200));
    return std::function<std::shared_ptr<ProcessedResult>()>([result] { return result; });
  };
  write_script(kChatRequestScript,
               "return function(r) local page = lanternhopcore_async_submit_page('GET', '/x.php')() "
               "return page, '/u', 'text/plain' end");

  ScriptOutcome<ScriptReply> first_outcome = FailurePair{}, second_outcome = FailurePair{};
  OneShot<bool> second_started;
  std::thread first([&] { first_outcome = chat(ref_); });
  ASSERT_TRUE(first_inside.wait_for(std::chrono::seconds(60)).has_value());
  std::thread second([&] {
    second_started.fill(true);
    second_outcome = chat(ref_);
  });
  second_started.wait();
  // Time for a second call that does not wait for the lock to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // One load so far means that the second call is still held up outside the script, although its
  // thread has been running for a while.
  EXPECT_EQ(loads.get(), 1);
  release.fill(true);
  first.join();
  second.join();
  // The second call was delayed, not dropped: after the release it ran the script and loaded its
  // own page.
  EXPECT_EQ(loads.get(), 2);
  EXPECT_EQ(success(first_outcome).body, "page");
  EXPECT_EQ(success(second_outcome).body, "page");
}

// A session whose next call may never come must not keep what its last call left.
TEST_F(ScriptRunsTest, ACallThatLeavesMuchGarbageHasItCollected) {
  request_function(kProcessPageScript, "return #r.text:upper():lower()");
  // The text is 16 777 216 bytes long, and changing its case makes further strings of that size,
  // while the result is just the length. Almost everything the run leaves in the state is
  // therefore garbage.
  EXPECT_EQ(success(process(std::string(16u << 20, 'a'))), std::to_string(16u << 20));
  // The same kind, script and session give back the instance the run used, so its memory can be
  // measured from outside.
  std::shared_ptr<LuaInstance> instance =
      std::get<std::shared_ptr<LuaInstance>>(get_lua_instance(ScriptRequestKind::PROCESS, kProcessPageScript, ref_));
  // The state may be touched only while its lock is held, even for reading a figure.
  std::lock_guard lock(instance->lock());
  EXPECT_LT(lua::memory_in_use(instance->state()), 4u << 20) << "the page and its two copies are garbage";
}

// Pages alike are one string in Lua, so the state hardly grows while every callback
// still holds its own page (12.5 MiB after these calls): only the noted size brings
// their collection.
TEST_F(ScriptRunsTest, PagesThatCallbacksHoldAreLetGoOnceTheyAddUp) {
  const std::string page(64u << 10, 'p');
  // Weak pointers let the test see which pages are still alive without keeping them alive itself.
  std::vector<std::weak_ptr<ProcessedResult>> results;
  ref_.processingRefs.processRequest = [&](const RefType&, const Uri& uri, const std::optional<FormParams>&) {
    auto result = std::make_shared<ProcessedResult>(ProcessedResult::processed(page, uri, {}, 200));
    results.push_back(result);
    // The callback owns its result. Once it is handed to Lua, the page lives until the collector
    // frees the callback there.
    return std::function<std::shared_ptr<ProcessedResult>()>([result] { return result; });
  };
  request_function(kBrowserRequestScript,
                   "return tostring(#lanternhopcore_async_submit_page('GET', '/x.php')()), '/u', 'text/plain'");
  for (int call = 0; call < 200; ++call)
    EXPECT_EQ(success(run_browser_request_script(ref_, parse_uri_ref("/main.php"), {}, "GET")).body,
              std::to_string(page.size()));
  // Of 200 pages of 64 KiB at most 128 may be left, which is 8 MiB, so at least 72 must have been
  // let go while the calls went on.
  const auto held = std::count_if(results.begin(), results.end(), [](const auto& r) { return !r.expired(); });
  EXPECT_LE(held, 128) << "at most 8 MiB of pages are held out of the collector's sight";
}

}  // namespace
}  // namespace lanternhop
