/*
 * Calls two host functions from Lua scripts, one that submits a page request and one that builds a
 * link, and checks the results, the errors and the requests that reach a recording processor. A
 * submission checks its arguments and starts the request at once, then returns a callback; running
 * the callback waits for the result and hands over the page and its URI. Arguments that are
 * refused raise inside the call, before anything is requested. Later tests limit the Lua state's
 * memory, or put a fake game server behind the processor to follow requests over a connection.
 */
#include "scripting/page_submission.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/lanternhop_exception.h"
#include "scripting/traceback_handler.h"
#include "support/fake_game.h"
#include "support/game_context.h"
#include "support/lua_test_state.h"
#include "support/processor_double.h"

namespace lanternhop {
namespace {

using testing::FakeCharacter;
using testing::FakeGame;
using testing::LuaTestState;
using testing::ProcessorDouble;
using Request = ProcessorDouble::Request;

// Expected word for word after the body of a page that failed to load.
const std::string kTroubleshooting =
    "<br><br>{&nbsp;<a href=\"/lanternhop-troubleshooting\">Click here for lanternhop troubleshooting.</a>&nbsp;}";

// The error a script's pcall of `call` sees, or "(no error)".
std::string pcall_error(LuaTestState& lua, const std::string& call) {
  // The call is wrapped in a function so that a chain such as f()() can be passed as well, and an
  // error from either step is caught.
  return lua.run("local ok, e = pcall(function() " + call + " end) if ok then return '(no error)' end return e");
}

// A Lua state with the two functions bound to a context whose requests `processor` takes.
struct ScriptRig {
  // The parameter has been moved from by the time the body runs, so the functions are registered
  // with the member ref.
  explicit ScriptRig(RefType context) : ref(std::move(context)) {
    lua.register_function("lanternhopcore_async_submit_page", lanternhopcore_async_submit_page, ref);
    lua.register_function("raw_make_href", raw_make_href, ref);
  }
  explicit ScriptRig(const ProcessorDouble& processor) : ScriptRig(testing::make_script_context(processor)) {}
  // Members are destroyed in reverse order, so the Lua state goes first, while this context still
  // exists.
  RefType ref;
  LuaTestState lua;
};

TEST(PageSubmissionTest, AcceptedCallsRequestThePathWithTheirQueryOrForm) {
  struct Case {
    const char* why;
    std::string args;
    Request request;
  };
  // The second part of a request tells a GET from a POST: nullopt means that no form is sent,
  // while an empty FormParams is a form without fields. An empty table is likewise not the same as
  // nil for a GET, since it still adds the question mark.
  const Case cases[] = {
      {"two arguments: a GET of the path alone", R"("GET", "/inventory.php")", {"/inventory.php", std::nullopt}},
      {"nil parameters are none", R"("GET", "/inventory.php", nil)", {"/inventory.php", std::nullopt}},
      {"GET parameters become the query", R"("GET", "/inventory.php", {{key="which", value="2"}})",
       {"/inventory.php?which=2", std::nullopt}},
      {"a repeated name folds its values into the first, a blank is %20",
       R"("GET", "/p.php", {{key="a", value="1"}, {key="b", value="x y"}, {key="a", value="2"}})",
       {"/p.php?a=1,2&b=x%20y", std::nullopt}},
      {"reserved characters are escaped, the unreserved kept", R"("GET", "/p.php", {{key="k&=", value="a/b?c~d-e_f.g"}})",
       {"/p.php?k%26%3D=a%2Fb%3Fc~d-e_f.g", std::nullopt}},
      {"each byte above 127 leaves as itself, UTF-8 or not",
       R"("GET", "/p.php", {{key="\195\169", value="\233"}})", {"/p.php?%C3%A9=%E9", std::nullopt}},
      {"an empty table gives a bare query", R"("GET", "/x.php", {})", {"/x.php?", std::nullopt}},
      {"another host is reduced to the path", R"("GET", "http://elsewhere.example/x.php")", {"/x.php", std::nullopt}},
      {"the fragment is dropped", R"("GET", "/x.php#top")", {"/x.php", std::nullopt}},
      {"elements after the first nil are ignored",
       R"("GET", "/p.php", {{key="a", value="1"}, nil, {key="b", value="2"}})", {"/p.php?a=1", std::nullopt}},
      {"other fields of an element are ignored", R"("GET", "/p.php", {{key="a", value="1", note="x"}})",
       {"/p.php?a=1", std::nullopt}},
      {"a POST sends its list as form fields, repeated names kept",
       R"("POST", "/x.php", {{key="a", value="1"}, {key="a", value="2"}})",
       {"/x.php", FormParams{{"a", "1"}, {"a", "2"}}}},
      {"a POST with an empty table sends an empty form", R"("POST", "/x.php", {})", {"/x.php", FormParams{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A new processor for each case keeps the recorded requests and waits from adding up across
    // the table.
    ProcessorDouble processor;
    ScriptRig rig(processor);
    // The callback is only compared with nil and never run, which is why the count of waits below
    // has to stay zero.
    EXPECT_EQ(rig.lua.run("return tostring(lanternhopcore_async_submit_page(" + c.args + ") ~= nil)"), "true");
    // Comparing the whole list also proves that the call made exactly one request.
    EXPECT_EQ(processor.requests(), std::vector<Request>{c.request});
    EXPECT_EQ(processor.waits(), 0u) << "started, not waited for";
  }
}

TEST(PageSubmissionTest, RefusedCallsRaiseTheirTextAndRequestNothing) {
  struct Case {
    const char* why;
    std::string args;
    std::string error;  // after "Lua error: "
  };
  // A text that parses as a URI but breaks a rule is shown as written; one that does not parse is
  // quoted, with a byte above 127 as a decimal escape, so byte 0xE9 appears as \233. In the errors
  // about table fields the pair gives the type of the key and then of the value: value=1 is
  // (TSTRING,TNUMBER), while a positional "a" has the number 1 as its key and is
  // (TNUMBER,TSTRING).
  const Case cases[] = {
      {"a query in the URL", R"("GET", "/p.php?which=2")", "submit page error: unknown url /p.php?which=2"},
      {"even an empty query", R"("GET", "/p.php?")", "submit page error: unknown url /p.php?"},
      {"a relative path", R"("GET", "p.php")", "submit page error: unknown url p.php"},
      {"an absolute URL without a path", R"("GET", "http://h.example")", "submit page error: unknown url http://h.example"},
      {"no URI at all: shown quoted", R"("GET", "/a b")", "submit page error: unknown url \"/a b\""},
      {"a byte above 127 is quoted by its code", R"("GET", "/caf\233.php")",
       "submit page error: unknown url \"/caf\\233.php\""},
      {"the method is case-sensitive", R"("get", "/x.php")",
       "submit page error: unknown method \"get\", should be GET or POST"},
      {"a POST needs parameters", R"("POST", "/x.php")", "submit page error: parameters Nothing not recognized."},
      {"nil is no parameters", R"("POST", "/x.php", nil)", "submit page error: parameters Nothing not recognized."},
      {"one argument", R"("GET")", "Not enough parameters to async_submit_page"},
      {"two nils pass the count, not the reading", R"(nil, nil)", "Wrong parameter 1"},
      {"a table as the URL", R"("GET", {})", "Wrong parameter 2"},
      {"an element that is no table", R"("GET", "/x.php", {"a"})", "Wrong types for params table"},
      {"an element without value", R"("GET", "/x.php", {{key="a"}})", "key or value missing from param table"},
      {"a number value", R"("GET", "/x.php", {{key="a", value=1}})",
       "Table keys/values are not strings: (TSTRING,TNUMBER)"},
      {"a positional element field", R"("GET", "/x.php", {{"a", key="k", value="v"}})",
       "Table keys/values are not strings: (TNUMBER,TSTRING)"},
      {"a text as the parameters", R"("GET", "/x.php", "a=1")", "ERROR: param 3 not a table parameter (TSTRING)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ProcessorDouble processor;
    ScriptRig rig(processor);
    EXPECT_EQ(pcall_error(rig.lua, "lanternhopcore_async_submit_page(" + c.args + ")"),
              "Hostside exception in lanternhopcore_async_submit_page: Lua error: " + c.error);
    // The error alone would not show this: a call could raise after it had already started a
    // request.
    EXPECT_TRUE(processor.requests().empty());
  }
}

TEST(PageSubmissionTest, TheCallbackGivesTheSameBytesAndUriOnEveryCall) {
  ProcessorDouble processor;
  const std::string page("<html>\0caf\xE9</html>", 16);
  // The answer carries a URI other than the one requested, so the test can tell that the callback
  // returns the URI of the result and not that of the request.
  processor.answer("/inventory.php", ProcessedResult::processed(page, parse_uri_ref("/inventory.php?which=1"), {}, 200));
  ScriptRig rig(processor);

  // Kept in a global because the next chunk, run separately, still has to reach it.
  rig.lua.run("callback = lanternhopcore_async_submit_page('GET', '/inventory.php')");
  EXPECT_EQ(processor.requests().size(), 1u) << "queued before the callback runs";
  EXPECT_EQ(processor.waits(), 0u);

  EXPECT_EQ(rig.lua.run("local a, b = callback() local c, d = callback('ignored') "
                        "return a .. '|' .. b .. '|' .. tostring(a == c and b == d) .. '|' .. select('#', callback())"),
            page + "|/inventory.php?which=1|true|2")
      << "the page's bytes unchanged, no UTF-8 encoding";
  // The chunk ran the callback three times: plainly, with an argument that is ignored, and inside
  // select. Each run waits on the processor again, even though the result is the same.
  EXPECT_EQ(processor.waits(), 3u);
  EXPECT_EQ(processor.requests().size(), 1u) << "collecting never requests again";
}

TEST(PageSubmissionTest, AFailedLoadGivesNilTheErrorPageWithTheLinkAndTheUri) {
  ProcessorDouble processor;
  processor.answer("/x.php", ProcessedResult::failed("<b>Error</b>", parse_uri_ref("/error"), {}, 500));
  ScriptRig rig(processor);
  // The first result is nil, which Lua cannot concatenate, so it goes through tostring. The nil in
  // front is how a script tells a failed load, with three results, from a loaded page, with two.
  EXPECT_EQ(rig.lua.run("local a, b, c = lanternhopcore_async_submit_page('GET', '/x.php')() "
                        "return tostring(a) .. '|' .. b .. '|' .. c"),
            "nil|<b>Error</b>" + kTroubleshooting + "|/error");
}

TEST(PageSubmissionTest, WhileBlockedAnyCallGivesTheBlockedPageAndRequestsNothing) {
  ProcessorDouble processor;
  ScriptRig rig(processor);
  // Set after the functions were bound, so the flag has to be read at each call and not once at
  // registration.
  refLuaScriptingBlocked(rig.ref).set(true);
  const std::string blocked =
      "<html><body><tt style=\"color: darkorange\">Page loading blocked.</tt><br><br>"
      "<a href=\"/custom-clear-lua-script-cache?pwd=" +
      FakeCharacter{}.pwd + "\" style=\"color: green\">Reset</a></body></html>";
  // Without the block both lists would be refused, one for having too few arguments and one for
  // its method and URL. Getting a callback for them shows that the block is tested before the
  // arguments.
  for (const char* args : {"", R"("get", "not a url", 5)"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(rig.lua.run(std::string("local a, b = lanternhopcore_async_submit_page(") + args +
                          ")() return a .. '|' .. b"),
              blocked + "|/lanternhop-page-loading-blocked");
  }
  EXPECT_TRUE(processor.requests().empty());

  // The pwd is read when the callback runs; its failure reaches the script there.
  RefType logged_out = rig.ref;
  // This copy of the context still counts as blocked: the flag is not set again for the second
  // rig, yet its call without arguments is accepted below.
  logged_out.processingRefs.getApiStatus = [](const RefType&) -> std::function<JsonValue()> {
    return []() -> JsonValue { throw LanternhopException::NotLoggedIn(); };
  };
  ScriptRig out(logged_out);
  EXPECT_EQ(out.lua.run("return tostring(lanternhopcore_async_submit_page() ~= nil)"), "true");
  // The prefix names the callback and not the submitting function, which shows that the second
  // pair of parentheses raised the error.
  EXPECT_EQ(pcall_error(out.lua, "lanternhopcore_async_submit_page()()"),
            "Hostside exception in async_submit_page_callback: Not logged in");
}

TEST(PageSubmissionTest, MakeHrefFollowsTheSameUrlRules) {
  struct Case {
    const char* why;
    std::string args;
    std::string result;  // or the error after "Lua error: "
  };
  const Case made[] = {
      {"without parameters the URL as written, fragment kept", R"("/x.php#top")", "/x.php#top"},
      {"scheme and host kept too", R"("http://h.example:8080/x.php#top", nil)", "http://h.example:8080/x.php#top"},
      {"with parameters the path and query only", R"("http://h.example/x.php#top", {{key="k", value="v"}})",
       "/x.php?k=v"},
      {"repeated names folded", R"("/p.php", {{key="a", value="1"}, {key="a", value="x&y"}})", "/p.php?a=1,x%26y"},
      {"a path that begins with // stays a path and names no host", R"("http://x//evil.example/p.php", {})",
       "/.//evil.example/p.php?"},
  };
  for (const Case& c : made) {
    SCOPED_TRACE(c.why);
    ScriptRig rig(ProcessorDouble{});
    EXPECT_EQ(rig.lua.run("return raw_make_href(" + c.args + ")"), c.result);
  }
  // The parameters come second here, as this function takes no method, so the error names param 2
  // where a submission names param 3.
  const Case refused[] = {
      {"a query in the URL", R"("/x.php?a=1")", "make_href error: unknown url /x.php?a=1"},
      {"a relative path", R"("x.php")", "make_href error: unknown url x.php"},
      {"no URI at all", R"("/a b")", "make_href error: unknown url \"/a b\""},
      {"parameters that are no table", R"("/x.php", "k=v")", "ERROR: param 2 not a table parameter (TSTRING)"},
      {"no URL", "", "Wrong parameter 1"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.why);
    ScriptRig rig(ProcessorDouble{});
    EXPECT_EQ(pcall_error(rig.lua, "raw_make_href(" + c.args + ")"),
              "Hostside exception in raw_make_href: Lua error: " + c.result);
  }
}

// Encoding makes a link up to three times as long as its parts; it counts against
// what the state may still take.
TEST(PageSubmissionTest, ALinkBeyondWhatTheStateMayStillTakeFailsAsRunningOutOfMemory) {
  // The chunk expects n to be declared in front of it. Every element refers to the same string of
  // zero bytes, so the state holds one MiB however large n is, while each byte becomes the three
  // characters %00 in the link.
  const std::string params =
      "local v = string.rep('\\0', 2^20) local p = {} for i = 1, n do p[i] = {key = 'k' .. i, value = v} end\n";
  struct Case {
    const char* why;
    int params;
    std::string outcome;  // the link's length, or the failure's message
  };
  // One parameter gives the 10 characters of "/x.php?k1=" and 3 * 1048576 more, 3145738 in all.
  // Five give over fifteen MiB of link, which together with the one MiB held passes sixteen.
  const Case cases[] = {
      {"three MiB of link from one MiB of bytes", 1, std::to_string(std::string("/x.php?k1=").size() + 3 * (1 << 20))},
      {"fifteen MiB of link in a state of sixteen that holds one", 5,
       "the script ran out of memory (a script may hold 16 MiB)"},
  };
  for (const Case& c : cases) {
    LuaTestState lua(16u << 20);
    lua.register_function("raw_make_href", raw_make_href, testing::make_script_context(ProcessorDouble{}));
    LuaState state = lua.get();
    ASSERT_EQ(lua::loadstring(state, "local n = " + std::to_string(c.params) + "\n" + params +
                                         "return #raw_make_href('/x.php', p)"),
              0);
    // Called without the helper's run because the status is needed: the failure's message is made
    // from the state and the status together.
    int status = lua::pcall(state, 0, 1, 0);
    EXPECT_EQ(status == 0 ? tobytestring(state, -1) : failed_call_message(state, status), c.outcome) << c.why;
  }
}

// The list a script hands over, and the link or the form made of it, are built
// outside the Lua heap, one copy for each reference to a string: together they count
// against what the state may still take.
TEST(PageSubmissionTest, SubmissionsBeyondWhatTheStateMayStillTakeFailAsRunningOutOfMemory) {
  struct Case {
    const char* why;
    std::string method;
    int fields;  // each one MiB, all the one string the script holds
    bool fits;
  };
  // The letter x needs no escaping, so a link or form is about as long as its fields. Counting the
  // held string, the list and what is made of it, four fields come to 1 + 4 + 4 = 9 MiB and six to
  // 13, but eight to 17, more than the sixteen allowed. A hundred already pass it with the list
  // alone.
  const Case cases[] = {
      {"a GET of four MiB of fields, and as long a link, in a state of sixteen", "GET", 4, true},
      {"a GET whose fields would fit, but not with the link", "GET", 8, false},
      {"a POST of six MiB of fields, and as long a form", "POST", 6, true},
      {"a POST whose fields would fit, but not with the form", "POST", 8, false},
      {"a POST of a hundred references to the string", "POST", 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ProcessorDouble processor;
    LuaTestState lua(16u << 20);
    lua.register_function("lanternhopcore_async_submit_page", lanternhopcore_async_submit_page,
                          testing::make_script_context(processor));
    // The function is handed to pcall directly, and the script sees Lua's own memory error,
    // without the prefix that other host errors carry.
    EXPECT_EQ(lua.run("local v = string.rep('x', 2^20) local p = {} for i = 1, " + std::to_string(c.fields) +
                      " do p[i] = {key = 'k' .. i, value = v} end\n"
                      "local ok, e = pcall(lanternhopcore_async_submit_page, '" + c.method + "', '/x.php', p)\n"
                      "return ok and 'requested' or e"),
              c.fits ? "requested" : "not enough memory");
    // The script caught the error, but the state still remembers that its allowance ran out.
    EXPECT_EQ(lua::allowance_exhausted(lua.get()), !c.fits);
    std::vector<Request> requests = processor.requests();
    EXPECT_EQ(requests.size(), c.fits ? 1u : 0u) << "nothing is requested past the allowance";
    // A failed EXPECT does not end the test, so this keeps the lines below from reading the first
    // element of an empty list.
    if (!c.fits || requests.size() != 1) continue;
    const std::size_t fields = static_cast<std::size_t>(c.fields);
    if (c.method == "GET") {
      // Four fields of one MiB make 4 << 20 bytes; the path and the names come on top, hence
      // strictly greater.
      EXPECT_GT(requests[0].uri.size(), fields << 20);
    } else {
      EXPECT_EQ(requests[0].params.value_or(FormParams{}).size(), fields);
    }
  }
}

// The processor double in front of the fake game: the request reaches the game
// before the script asks for the result.
TEST(PageSubmissionTest, PagesFromTheGameArriveThroughTheCallback) {
  FakeGame game;
  game.add_redirect("/old.php", "/inventory.php");
  game.add_page("/inventory.php", "your stuff");
  ProcessorDouble processor;
  RefType ref = testing::make_game_context(game.base_url(), game.session_cookie(), testing::ConnectionKind::KeepAlive);
  // The context made for the game gets the double's request function in place of its own, so that
  // what the scripts submit passes through the double.
  ref.processingRefs.processRequest = processor.process_request();
  ScriptRig rig(ref);

  rig.lua.run("get = lanternhopcore_async_submit_page('GET', '/old.php') "
              "post = lanternhopcore_async_submit_page('POST', '/adventure.php', {{key='action', value='fight'}})");
  // No callback has run at this point, so these requests can only come from the submissions
  // themselves.
  ASSERT_TRUE(game.server().wait_for_requests(2));
  // After the redirect the script gets the URI of the page it ended on, as a full URL with the
  // server's address.
  EXPECT_EQ(rig.lua.run("local a, b = get() return a .. '|' .. b"), "your stuff|" + game.server().url("/inventory.php"));
  // The extra parentheses cut the callback's results down to the first, the page.
  EXPECT_EQ(rig.lua.run("return (post())"), "You adventure. Turn 101");
  bool posted = false;
  // The list also holds the requests of the redirected GET, so the POST is looked up by method and
  // path, not by position.
  for (const auto& request : game.server().requests())
    if (request.method == "POST" && request.path() == "/adventure.php") posted = request.body == "action=fight";
  EXPECT_TRUE(posted);
}

TEST(PageSubmissionTest, APathThatBeginsWithTwoSlashesIsRequestedFromTheGameServer) {
  FakeGame game;
  testing::FakeGameServer elsewhere;  // the host that the path's first segment names
  // Sent on as a bare reference, this path would name a real listening server as its host, so a
  // mistake would show up as a connection there.
  const std::string path = "//" + elsewhere.host_port() + "/p.php";
  game.add_page(path, "the game's page");
  ProcessorDouble processor;
  RefType ref = testing::make_game_context(game.base_url(), game.session_cookie(), testing::ConnectionKind::KeepAlive);
  ref.processingRefs.processRequest = processor.process_request();
  ScriptRig rig(ref);
  // Without parameters the path is used alone, with them it gets a query; both ways have to keep
  // the request at the game server.
  for (const char* params : {"nil", "{{key='a', value='1'}}"}) {
    SCOPED_TRACE(params);
    EXPECT_EQ(rig.lua.run("return (lanternhopcore_async_submit_page('GET', 'http://x" + path + "', " + params + ")())"),
              "the game's page");
  }
  EXPECT_EQ(elsewhere.connection_count(), 0u);
  std::vector<std::string> paths;
  for (const auto& request : game.server().requests()) paths.push_back(request.path());
  // Both rounds arrive under the full path with its two slashes, and the query of the second is
  // not part of what is compared.
  EXPECT_EQ(paths, (std::vector<std::string>{path, path}));
}

}  // namespace
}  // namespace lanternhop
