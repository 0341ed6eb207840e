// The shipped request scripts compile, their main chunks return the request
// function, and that function does its job against stand-ins for the program
// functions it calls (the request states themselves are tested elsewhere).
#include <gtest/gtest.h>

#include <string>

#include "scripting/lua_json.h"
#include "scripting/param_text_functions.h"
#include "support/lua_test_state.h"
#include "support/shipped_resources.h"

namespace lanternhop {
namespace {

using testing::LuaTestState;
using testing::shipped_script;

// Stand-ins: every submitted request is recorded as "METHOD url {k=v&...}" (or
// "nil" for no parameters) and answered with the values in `reply`.
constexpr const char* kStandIns = R"lua(
  submitted = {}
  reply = { n = 2, "<html><body>page</body></html>", "/main.php" }
  function lanternhopcore_async_submit_page(method, url, params)
    local shown = "nil"
    if params then
      local parts = {}
      for i, p in ipairs(params) do parts[i] = p.key .. "=" .. p.value end
      shown = "{" .. table.concat(parts, "&") .. "}"
    end
    submitted[#submitted + 1] = method .. " " .. url .. " " .. shown
    return function() return unpack(reply, 1, reply.n) end
  end
  function lanternhopcore_splituri(uri) return (uri:match("^[^?#]*")), "" end
  status = { playerid = "1234567", name = "Testchar", pwd = "abc" }
  function get_status_info()
    if not status then error("Hostside exception in get_status_info: Not logged in", 0) end
    return status
  end
  readable = false
  function lanternhop_can_read_state() return readable end
  state = { character = {} }
  function get_state(set, name) return state[set][name] end
  function set_state(set, name, value) state[set][name] = value end
  function lanternhop_md5(text) return string.format("%032x", #text) end
  function get_current_lanternhop_version() return "3.49-dev" end
  listed = nil
  function lanternhop_list_ascension_logs(id, key) listed = id .. " " .. key return "logid: <b>x</b>" end
)lua";

class ShippedRequestScriptTest : public ::testing::Test {
 protected:
  ShippedRequestScriptTest() {
    lua_.register_function("parse_request_param_string", parse_request_param_string);
    lua_.register_function("tojson", tojson);
    lua_.register_function("fromjson", fromjson);
    lua_.run(kStandIns);
  }

  // Compiles the shipped script and runs its main chunk; its result becomes the global `handler`.
  void load(const std::string& name) {
    // The ASSERT macros return from load alone, not from the calling test, so after a failure here
    // the test goes on without a handler.
    LuaState state = lua_.get();
    // Zero means the text compiled and the chunk is on top of the stack; otherwise the error
    // message is there, which tostring(state, -1) shows.
    ASSERT_EQ(lua::loadstring(state, shipped_script(name)), 0) << tostring(state, -1);
    // No arguments, exactly one result, no message handler. A chunk that returns nothing would
    // leave nil and fail the type check below.
    ASSERT_EQ(lua::pcall(state, 0, 1, 0), 0) << tostring(state, -1);
    ASSERT_EQ(lua::type(state, -1), LuaValueType::TFUNCTION) << name << " returns its request function";
    // Pops the function, so the stack is back at the height it had before loading.
    lua::setglobal(state, "handler");
  }

  LuaTestState lua_;
};

// The note must go in before the last closing body tag, whatever its case, and the page's own
// </BODY> spelling must survive. Pages other than the top menu, and a top menu without that tag,
// must come back unchanged.
TEST_F(ShippedRequestScriptTest, ProcessPageAddsItsNoteToTheTopMenuOnly) {
  load("process-page.lua");
  struct Case {
    const char* why;
    // Lua code run before the case. Its effect lasts, so "status = nil" stands in the last case,
    // after the ones that need the pwd.
    const char* setup;
    const char* path;
    std::string page;
    std::string result;
  };
  const std::string link =
      R"(<span class="lanternhop-note" style="font-size: 75%;">&nbsp;[<a href="/lanternhop-script?pwd=abc" )"
      R"(target="mainpane">lanternhop</a>]</span>)";
  // The first page holds a zero byte, so its length is given: 6 for <body>, 2 for the raw bytes
  // and 7 for </body> make 15. Without the length the string would end at the zero.
  const Case cases[] = {
      {"another page passes byte for byte", "", "/main.php", std::string("<body>\0\xE9</body>", 15),
       std::string("<body>\0\xE9</body>", 15)},
      {"the top menu, before its last closing body tag in any letter case", "", "/topmenu.php",
       "<html><body>a</body>b</BODY></html>", "<html><body>a</body>b" + link + "</BODY></html>"},
      {"a top menu without a body is left alone", "", "/awesomemenu.php", "{\"json\":1}", "{\"json\":1}"},
      {"without the game's status the note has no link", "status = nil", "/topmenu.php", "<body></body>",
       R"(<body><span class="lanternhop-note" style="font-size: 75%;">&nbsp;[lanternhop]</span></body>)"},
  };
  for (const Case& c : cases) {
    lua_.run(c.setup);
    LuaState state = lua_.get();
    // The page goes in as a global and not as part of the Lua source, so zero bytes, quotes and
    // non-ASCII bytes need no escaping.
    lua::pushbytes(state, c.page);
    lua::setglobal(state, "page");
    EXPECT_EQ(lua_.run(std::string("return handler({path = '") + c.path + "', query = '', requestpath = '" + c.path +
                       "', requestquery = '', text = page, raw_input_params = '[]'})"),
              c.result)
        << c.why;
  }
}

// Checks two things per case: what the script asked the game for, and the three values it returns,
// which are text, address and content type. An empty GET passes nil as its parameters, while an
// empty POST passes an empty table, so it is still sent as a form.
TEST_F(ShippedRequestScriptTest, BrowserRequestForwardsWithTheBrowsersMethodAndParameters) {
  load("browser-request.lua");
  struct Case {
    const char* why;
    // A Lua statement that replaces reply, or "" to keep the present one. The first four cases
    // rely on the default reply and so must come before those that set another.
    const char* reply;  // the page load's results
    const char* request;
    const char* submitted;
    const char* results;
  };
  // In the failed load the first result is nil and n = 3 makes unpack return all three values
  // despite it. The script then answers with the second and third as page and address. The leading
  // space of the JSON page is passed on unchanged.
  const Case cases[] = {
      {"a GET without parameters", "", "'/main.php', 'GET', '[]'", "GET /main.php nil",
       R"("<html><body>page</body></html>", "/main.php", "text/html; charset=UTF-8")"},
      {"a GET's query goes along", "", R"('/inventory.php', 'GET', '[("which","2")]')", "GET /inventory.php {which=2}",
       R"("<html><body>page</body></html>", "/main.php", "text/html; charset=UTF-8")"},
      {"a POST sends every parameter as its form", "", R"('/inv_use.php', 'POST', '[("whichitem","1"),("pwd","abc")]')",
       "POST /inv_use.php {whichitem=1&pwd=abc}",
       R"("<html><body>page</body></html>", "/main.php", "text/html; charset=UTF-8")"},
      {"a POST with an empty form still posts", "", "'/x.php', 'POST', '[]'", "POST /x.php {}",
       R"("<html><body>page</body></html>", "/main.php", "text/html; charset=UTF-8")"},
      {"a script file by its extension", "reply = {n = 2, 'var a;', '/scripts/x.js?v=2'}",
       "'/scripts/x.js', 'GET', '[]'", "GET /scripts/x.js nil",
       R"("var a;", "/scripts/x.js?v=2", "text/javascript; charset=UTF-8")"},
      {"a page that answers JSON", "reply = {n = 2, ' {\"a\":1}', '/api.php'}",
       R"('/api.php', 'GET', '[("what","status")]')", "GET /api.php {what=status}",
       R"(" {\"a\":1}", "/api.php", "application/json; charset=UTF-8")"},
      {"a failed load shows the program's error page", "reply = {n = 3, nil, '<b>box</b>', '/error'}",
       "'/main.php', 'GET', '[]'", "GET /main.php nil", R"("<b>box</b>", "/error", "text/html; charset=UTF-8")"},
  };
  for (const Case& c : cases) {
    // Clearing submitted lets the check below see only this case's requests.
    lua_.run(std::string("submitted = {} ") + c.reply);
    // The wrapper function lets a case write its request as a plain argument list; as a tail call
    // it passes on all of handler's results, which view prints together.
    EXPECT_EQ(lua_.view(std::string("(function(path, method, params) return handler({request_path = path, "
                                    "request_query = '', request_type = method, text = '', raw_input_params = "
                                    "params}) end)(") +
                        c.request + ")"),
              c.results)
        << c.why;
    // Requests are joined with " | ", so a second submission would make the comparison fail too.
    EXPECT_EQ(lua_.view("table.concat(submitted, ' | ')"), std::string("\"") + c.submitted + "\"") << c.why;
  }
}

TEST_F(ShippedRequestScriptTest, BrowserRequestKeepsOneLogKeyAndListsTheLogsWithIt) {
  load("browser-request.lua");
  // An ordinary game page; sent three times below to see when the key is made and whether it
  // stays.
  const std::string game_request =
      "handler({request_path = '/main.php', request_query = '', request_type = 'GET', text = '', raw_input_params = "
      "'[]'})";
  lua_.run(game_request);
  EXPECT_EQ(lua_.view("state.character['lanternhop-log-key']"), "nil") << "no key while the state is not readable";

  lua_.run("readable = true");
  lua_.run(game_request);
  // The state holds the key as JSON text, so fromjson takes off the quotes before the length is
  // checked.
  std::string key = lua_.run("return fromjson(state.character['lanternhop-log-key'])");
  EXPECT_EQ(key.size(), 32u) << "stored as a JSON text: " << key;
  lua_.run(game_request);
  // A new key for each request would cut the player off from logs listed under the earlier one.
  EXPECT_EQ(lua_.run("return fromjson(state.character['lanternhop-log-key'])"), key) << "made once";

  std::string page = lua_.run(
      "return handler({request_path = '/lanternhop-automation-script', request_query = '', request_type = 'GET', "
      R"(text = '', raw_input_params = '[("automation-script","view-ascension-logs"),("pwd","abc")]'}))");
  EXPECT_EQ(lua_.run("return listed"), "1234567 " + std::string(30, '0') + "20") << "the digest of the key";
  EXPECT_NE(page.find("<pre>logid: &lt;b&gt;x&lt;/b&gt;</pre>"), std::string::npos) << page;
  EXPECT_NE(page.find("filename=css/lanternhop.css"), std::string::npos) << page;
}

// The query holds the pwd percent-encoded and the parameters hold it decoded as "a&b". The link
// has to carry a%26b, since a bare & would end the value and start another parameter.
TEST_F(ShippedRequestScriptTest, BrowserRequestAnswersTheScriptPageItself) {
  load("browser-request.lua");
  lua_.run("readable = true");
  std::string page = lua_.run(
      "return handler({request_path = '/lanternhop-script', request_query = '?pwd=a%26b', request_type = 'GET', "
      R"(text = '', raw_input_params = '[("pwd","a&b")]'}))");
  EXPECT_NE(page.find("Version: 3.49-dev"), std::string::npos) << page;
  EXPECT_NE(page.find("Script state: readable"), std::string::npos) << page;
  EXPECT_NE(page.find(R"(<a href="/custom-logs?pwd=a%26b">)"), std::string::npos) << page;
  EXPECT_EQ(lua_.view("#submitted"), "0") << "nothing goes to the game";
}

// The request table has no request_type here, and each submission is a GET, even the one that
// sends a chat line. Each case sets its own reply, so their order does not matter.
TEST_F(ShippedRequestScriptTest, ChatRequestForwardsAndTellsJsonFromHtml) {
  load("chat-request.lua");
  struct Case {
    const char* why;
    const char* reply;
    const char* request;
    const char* submitted;
    // What view prints: the three results, or "error: " and the message when handler raises an
    // error, as it does for a failed load.
    const char* results;
  };
  const Case cases[] = {
      {"a poll answered with JSON", "reply = {n = 2, '{\"msgs\":[]}', '/newchatmessages.php?lasttime=0&j=1'}",
       R"('/newchatmessages.php', '[("lasttime","0"),("j","1")]')", "GET /newchatmessages.php {lasttime=0&j=1}",
       R"("{\"msgs\":[]}", "/newchatmessages.php?lasttime=0&j=1", "application/json; charset=UTF-8")"},
      {"a post answered with HTML", "reply = {n = 2, '<font>ok</font>', '/submitnewchat.php'}",
       R"('/submitnewchat.php', '[("graf","/who"),("pwd","abc")]')", "GET /submitnewchat.php {graf=/who&pwd=abc}",
       R"("<font>ok</font>", "/submitnewchat.php", "text/html; charset=UTF-8")"},
      {"a failed load fails the call, so the program logs it and answers empty",
       "reply = {n = 3, nil, 'the box', '/error'}", "'/newchatmessages.php', '[]'", "GET /newchatmessages.php nil",
       R"(error: chat request to /error failed: the box)"},
  };
  for (const Case& c : cases) {
    lua_.run(std::string("submitted = {} ") + c.reply);
    EXPECT_EQ(lua_.view(std::string("(function(path, params) return handler({request_path = path, request_query = '', "
                                    "text = '', raw_input_params = params}) end)(") +
                        c.request + ")"),
              c.results)
        << c.why;
    EXPECT_EQ(lua_.view("table.concat(submitted, ' | ')"), std::string("\"") + c.submitted + "\"") << c.why;
  }
}

}  // namespace
}  // namespace lanternhop
