/*
 * Feeds XML text to a host function called from Lua and compares the tables it returns with a
 * one-line rendering of the whole tree. The fixture gives each test a fresh state in which the
 * host function and the renderer are registered before the test body runs. Trees that should parse
 * go through the renderer, which also refuses extra fields and stray children. Failing input goes
 * straight to the host function, so that the error text seen is its own.
 */
#include "scripting/lua_xml.h"

#include <gtest/gtest.h>

#include <string>

#include "support/console_capture.h"
#include "support/lua_test_state.h"

namespace lanternhop {
namespace {

using testing::ConsoleCapture;
using testing::LuaTestState;

// Shows an element as name[text](children...) and checks it has no other field.
constexpr const char* kShowElement = R"lua(
local function show(e)
  local fields = 0
  for _ in pairs(e) do fields = fields + 1 end
  if fields ~= 3 then return "fields: " .. fields end
  local parts = {}
  for i, child in ipairs(e.children) do parts[i] = show(child) end
  if #parts ~= 0 and next(e.children, #parts) ~= nil then return "children beyond the sequence" end
  return e.name .. "[" .. e.text .. "](" .. table.concat(parts, ",") .. ")"
end
return function(xml) return show(simplexmldata_to_table(xml)) end
)lua";

class LuaXmlTest : public ::testing::Test {
 protected:
  LuaXmlTest() {
    lua_.register_function("simplexmldata_to_table", simplexmldata_to_table);
    // The chunk ends in a return, so it is wrapped in a function that is called at once. That
    // keeps the recursive helper local, and only show_xml becomes a global.
    lua_.run(std::string("show_xml = (function() ") + kShowElement + " end)()");
  }
  // The element tree of the XML text (a Lua string literal), or the error.
  std::string shown(const std::string& literal) { return lua_.view("show_xml(" + literal + ")"); }

  LuaTestState lua_;
};

TEST_F(LuaXmlTest, ElementsBecomeNameTextAndChildren) {
  struct Case {
    const char* why;
    const char* xml;  // a Lua string literal
    // The view puts a string in quotes and shows a line break as a backslash followed by the
    // break, so both are part of the expected text. The raw strings need the delimiter x because
    // the rendering itself ends in a parenthesis and a quote.
    const char* seen;
  };
  const Case cases[] = {
      {"direct text only, children in order", "'<a>1<b>2</b>3</a>'", R"x("a[13](b[2]())")x"},
      {"a prefix is part of the name", "'<x:item xmlns:x=\"urn:x\"><x:sub/></x:item>'",
       R"x("x:item[](x:sub[]())")x"},
      {"attributes are dropped", "'<a k=\"v\" j=\"w\"/>'", R"x("a[]()")x"},
      {"mixed content keeps document order", "'<r>x<a>1</a>y<b/>z<a/></r>'", R"x("r[xyz](a[1](),b[](),a[]())")x"},
      {"entities and CDATA are text; comments and instructions are not",
       "'<a>&lt;<![CDATA[<c>]]><!-- no -->&amp;<?pi no?>&#65;</a>'", R"x("a[<<c>&A]()")x"},
      {"blank pieces between children are text too", "'<a>\\n <b/>\\n</a>'", "\"a[\\\n \\\n](b[]())\""},
      {"the declaration and comments before the root are skipped",
       "'<?xml version=\"1.0\"?>\\n<!-- list --><root><leaf/></root>'", R"x("root[](leaf[]())")x"},
      {"a reference above 255 arrives as UTF-8", "'<a>&#8364;&#233;</a>'", "\"a[\xE2\x82\xAC\xC3\xA9]()\""},
      {"bytes of the text are characters, pushed as UTF-8", "'<a>\\233</a>'", "\"a[\xC3\xA9]()\""},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(c.xml), c.seen) << c.why;
}

TEST_F(LuaXmlTest, TextWithoutAWellFormedElementIsAnError) {
  struct Case {
    const char* why;
    const char* xml;
    const char* seen;
  };
  // Offsets count bytes from zero. The unclosed element is ten bytes long, so offset 9 is its last
  // byte; the element before the zero byte takes eight, which puts that byte at offset 8.
  const Case cases[] = {
      {"plain text", "'just text'",
       "error: Hostside exception in simplexmldata_to_table: Internal error: No XML element in the text"},
      {"only a declaration", "'<?xml version=\"1.0\"?>'",
       "error: Hostside exception in simplexmldata_to_table: Internal error: No XML element in the text"},
      {"an element that never closes", "'<a><b></b>'",
       "error: Hostside exception in simplexmldata_to_table: Internal error: Invalid XML: Start-end tags mismatch "
       "at offset 9"},
      {"a zero byte, which no XML text holds, rather than the end of the text", "'<a>x</a>\\0<b>'",
       "error: Hostside exception in simplexmldata_to_table: Internal error: Invalid XML: a zero byte at offset 8"},
      {"no argument", "",
       "error: Hostside exception in simplexmldata_to_table: Lua error: Wrong parameter 1"},
  };
  ConsoleCapture console;
  for (const Case& c : cases) EXPECT_EQ(lua_.view(std::string("simplexmldata_to_table(") + c.xml + ")"), c.seen) << c.why;
}

TEST_F(LuaXmlTest, NestingBeyondTheLimitIsAnErrorNotACrash) {
  auto nested = [](int n) { return "string.rep('<a>', " + std::to_string(n) + ") .. string.rep('</a>', " +
                                   std::to_string(n) + ")"; };
  // Each level renders as a[]() around its child, five characters, so 200 levels give 1000. The
  // length is taken in Lua, before the view could add quotes.
  EXPECT_EQ(lua_.view("#show_xml(" + nested(200) + ")"), std::to_string(200 * 5));
  ConsoleCapture console;
  for (int n : {201, 10000})
    EXPECT_EQ(lua_.view("simplexmldata_to_table(" + nested(n) + ")"),
              "error: Hostside exception in simplexmldata_to_table: Lua error: nesting deeper than 200 levels")
        << n;
}

}  // namespace
}  // namespace lanternhop
