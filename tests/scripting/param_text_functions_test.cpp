/*
 * Two functions that turn request text into Lua tables are called from Lua code, and what they
 * give is compared as rendered text. A case's Lua literal is spliced into the call, so a backslash
 * passes through C++ and then Lua before the function sees it. The rendering keeps three outcomes
 * apart: no result, an empty table and a raised error.
 */
#include "scripting/param_text_functions.h"

#include <gtest/gtest.h>

#include <string>

#include "support/console_capture.h"
#include "support/lua_test_state.h"

namespace lanternhop {
namespace {

using testing::ConsoleCapture;
using testing::LuaTestState;

TEST(ParamTextFunctionsTest, ParseRequestParamString) {
  struct Case {
    const char* why;
    const char* text;  // a Lua string literal
    const char* seen;
  };
  // In the case beyond ASCII, Lua turns the doubled backslash into one, so the function reads \233
  // as a decimal code and gives the single byte E9, not the UTF-8 pair C3 A9.
  const Case cases[] = {
      {"an empty list", "'[]'", "{}"},
      {"pairs in list order, key before value", R"('[("action","use"),("whichitem","12")]')",
       R"({1={key="action",value="use"},2={key="whichitem",value="12"}})"},
      {"escapes resolved, nothing URL-decoded", R"('[("q","a\\"b+c%20")]')", R"({1={key="q",value="a\"b+c%20"}})"},
      {"a character beyond ASCII reaches Lua as the one byte the browser sent", R"('[("n\\233","\\233")]')",
       "{1={key=\"n\xE9\",value=\"\xE9\"}}"},
      {"the empty text is no list: no result", "''", "(nothing)"},
      {"a query text is no list: no result", "'a=1&b=2'", "(nothing)"},
      {"the optional form is no list either", "'Just []'", "(nothing)"},
  };
  LuaTestState lua;
  lua.register_function("parse_request_param_string", parse_request_param_string);
  ConsoleCapture console;
  for (const Case& c : cases)
    EXPECT_EQ(lua.view(std::string("parse_request_param_string(") + c.text + ")"), c.seen) << c.why;
  // Nothing is printed for a text that does not read.
  EXPECT_TRUE(console.lines().empty());
}

TEST(ParamTextFunctionsTest, DecodeUriQuery) {
  struct Case {
    const char* why;
    const char* uri;  // a Lua string literal
    const char* seen;
  };
  // A bare + becomes a blank while %2B stays a plus, so the order matters: decoding the escapes
  // first and replacing pluses afterwards would give "A " for q instead of "A+".
  const Case cases[] = {
      {"a later name wins, + is a blank", "'/p.php?a=1&b=x+y&a=2'", R"({a="2",b="x y"})"},
      {"no query: no result", "'/p.php'", "(nothing)"},
      {"an empty query: an empty table", "'/p.php?'", "{}"},
      {"an absolute URI, percent escapes decoded, the fragment left out",
       "'http://example.org/x?q=%41%2B&e=#frag'", R"({e="",q="A+"})"},
      {"decoded values are the bytes sent, UTF-8 or not", "'/p.php?u=caf%C3%A9&l=caf%E9'",
       "{l=\"caf\xE9\",u=\"caf\xC3\xA9\"}"},
      {"a text that is no URI reference", "'a b'",
       "error: Hostside exception in lanternhopcore_decode_uri_query: Invalid URI: a b"},
  };
  LuaTestState lua;
  lua.register_function("lanternhopcore_decode_uri_query", lanternhopcore_decode_uri_query);
  ConsoleCapture console;
  for (const Case& c : cases)
    EXPECT_EQ(lua.view(std::string("lanternhopcore_decode_uri_query(") + c.uri + ")"), c.seen) << c.why;
}

}  // namespace
}  // namespace lanternhop
