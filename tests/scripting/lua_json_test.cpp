/*
 * Runs tojson and fromjson the way scripts do and compares the exact text or error that comes
 * back, then tests the conversions between Lua values and JsonValue directly. Most cases go
 * through view, which shows a string result in quotes and a failure as "error: " with its message.
 * Other tests push the limits: nesting depth, arrays larger than the stack, and the memory a state
 * may take. The last two work on the Lua stack itself, to check its balance and the exactness of
 * numbers.
 */
#include "scripting/lua_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/json_reader.h"
#include "foundation/json_writer.h"
#include "foundation/log_value_cut.h"
#include "scripting/traceback_handler.h"
#include "support/console_capture.h"
#include "support/error_of.h"
#include "support/lua_test_state.h"

namespace lanternhop {
namespace {

using testing::ConsoleCapture;
using testing::error_of;
using testing::LuaTestState;

// Registers both functions on a state that lives as long as the fixture object. Since googletest
// builds a new object for each test, values left on the stack by one test never reach another.
class LuaJsonTest : public ::testing::Test {
 protected:
  LuaJsonTest() {
    lua_.register_function("tojson", tojson);
    lua_.register_function("fromjson", fromjson);
  }
  LuaState state() const { return lua_.get(); }

  LuaTestState lua_;
};

// The start of what view shows for a failed call. These are plain char pointers, so the text added
// to them must be a std::string for the + to compile.
constexpr const char* kTojsonError = "error: Hostside exception in tojson: Lua error: ";
constexpr const char* kFromjsonError = "error: Hostside exception in fromjson: Lua error: ";

TEST_F(LuaJsonTest, TojsonWritesCompactJson) {
  struct Case {
    const char* why;
    const char* arguments;
    std::string seen;  // the quoted result, or the error
  };
  // The expected texts carry two layers of quoting: for {b = 1, a = 2} the function gives
  // {"a":2,"b":1}, and view adds the outer quotes and the backslashes. Whether element 1 is
  // present decides between array and object. So {1, 2, nil, 4} is an array that fails at key 4,
  // while {[2] = 'a'} is taken for an object and fails over its number key.
  const Case cases[] = {
      {"an empty table is an empty object", "{}", R"("{}")"},
      {"a sequence is an array", "{1, 2, 3}", R"("[1,2,3]")"},
      {"object keys in ascending order", "{b = 1, a = 2}", R"("{\"a\":2,\"b\":1}")"},
      {"nested values", "{a = {true, false}}", R"("{\"a\":[true,false]}")"},
      {"nil is null", "nil", R"("null")"},
      {"a hole in the sequence", "{1, 2, nil, 4}", kTojsonError + std::string("Non-sequential JSON array key: 4")},
      {"a name among array elements", "{1, x = 2}",
       kTojsonError + std::string("JSON array keys must be integers, got type: TSTRING")},
      {"element 1 missing makes an object", "{[2] = 'a'}",
       kTojsonError + std::string("JSON object keys must be strings, got type: TNUMBER")},
      {"an element's own error comes before the key check", "{print, x = 1}",
       kTojsonError + std::string("Unhandled type for lua_to_jsvalue: TFUNCTION")},
      {"no argument at all", "", kTojsonError + std::string("Unhandled type for lua_to_jsvalue: TNONE")},
      {"the last argument is converted", "1, 2", R"("2")"},
      {"a function has no JSON form", "print", kTojsonError + std::string("Unhandled type for lua_to_jsvalue: TFUNCTION")},
      {"shortest digits of 1/3", "1/3", R"("0.3333333333333333")"},
      {"2^53 with all its digits", "2^53", R"("9007199254740992")"},
      {"1e21 with all its digits", "1e21", R"("1000000000000000000000")"},
      {"a whole double has no fraction", "3.0", R"("3")"},
      {"minus zero is 0", "-0.0", R"("0")"},
      {"below 0.1 in exponent form", "0.05", R"("5.0e-2")"},
      {"from 10^7 in exponent form", "12345678.5", R"("1.23456785e7")"},
      {"plain in between", "-123.25", R"("-123.25")"},
      {"infinity has no JSON form", "math.huge", kTojsonError + std::string("JSON has no form for the number inf")},
      {"NaN has no JSON form", "{x = 0/0}", kTojsonError + std::string("JSON has no form for the number nan")},
      {"a tab is escaped, é passes unchanged", "'a\\tb\\195\\169'", "\"\\\"a\\\\tb\xC3\xA9\\\"\""},
      {"quote and backslash escaped, the slash not", R"('q"\\/')", R"("\"q\\\"\\\\/\"")"},
      {"other control characters as \\u", "'\\1\\31'", R"("\"\\u0001\\u001f\"")"},
      {"a zero byte too, and the text goes on after it", "'a\\0b'", R"("\"a\\u0000b\"")"},
      {"keys that differ only after a zero byte stay two", "{['k\\0a'] = 'v\\0', ['k\\0b'] = 2}",
       R"("{\"k\\u0000a\":\"v\\u0000\",\"k\\u0000b\":2}")"},
      {"a table met twice but not inside itself", "(function() local s = {1} return {s, s} end)()",
       R"("[[1],[1]]")"},
  };
  ConsoleCapture console;
  for (const Case& c : cases) {
    EXPECT_EQ(lua_.view(std::string("tojson(") + c.arguments + ")"), c.seen) << c.why;
  }
}

TEST_F(LuaJsonTest, ATableThatContainsItselfIsAnError) {
  // The first table holds itself directly. In the second, two more tables lie between a and its
  // reappearance, so comparing a table with its immediate parent would not be enough.
  const char* const tables[] = {
      "(function() local t = {} t.self = t return t end)()",
      "(function() local a = {} a[1] = {{a}} return a end)()",
  };
  ConsoleCapture console;
  for (const char* table : tables)
    EXPECT_EQ(lua_.view(std::string("tojson(") + table + ")"),
              kTojsonError + std::string("A table that contains itself has no JSON form"))
        << table;
}

TEST_F(LuaJsonTest, NestingBeyondTheLimitIsAnErrorNotACrash) {
  // n nested tables, the innermost empty.
  auto nested = [](int n) {
    // Starts with one table and wraps it n - 1 times, since the loop begins at 2. For n = 200 that
    // makes 199 wrappings and a depth of exactly 200.
    return "(function() local t = {} for i = 2, " + std::to_string(n) + " do t = {t} end return t end)()";
  };
  ConsoleCapture console;
  // The deepest nesting still allowed: 199 pairs of square brackets around the innermost {}, which
  // is 400 characters. One more level, in the next check, is refused.
  EXPECT_EQ(lua_.view("#tojson(" + nested(200) + ")"), std::to_string(199 * 2 + 2));
  EXPECT_EQ(lua_.view("tojson(" + nested(201) + ")"), kTojsonError + std::string("nesting deeper than 200 levels"));
  EXPECT_EQ(lua_.view("tojson(" + nested(10000) + ")"),
            kTojsonError + std::string("nesting deeper than 200 levels"));

  // Forgets the lines printed by the failures above, so the search at the end sees only what
  // fromjson printed.
  console.clear();
  // A depth of 300 is still read as JSON and is refused by the limit of 200 levels. The depth of
  // 10000 below already fails in the reader, hence the different message.
  std::string deep_json = std::string(300, '[') + std::string(300, ']');
  EXPECT_EQ(lua_.view("fromjson('" + deep_json + "')"), kFromjsonError + std::string("nesting deeper than 200 levels"));
  // Far deeper than the reader follows: refused as text that is no JSON.
  deep_json = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_EQ(lua_.view("fromjson('" + deep_json + "')"), kFromjsonError + std::string("Invalid JSON"));
  // Longer than a console line may be: cut, with the length it had.
  std::string line = "DEBUG invalid JSON: " + deep_json;
  // The prefix has 20 characters and the JSON 20000, so the note must give 20020 bytes, the length
  // before the cut.
  EXPECT_TRUE(console.contains(line.substr(0, kLogLineLimit) + "...[cut: " + std::to_string(line.size()) + " bytes]"));
}

TEST_F(LuaJsonTest, LargeArraysCrossWithoutGrowingTheStack) {
  // Far more elements than the Lua stack has slots.
  EXPECT_EQ(lua_.view("#fromjson('[' .. string.rep('7,', 99999) .. '7]')"), "100000");
  // 100000 digits, 99999 commas and two brackets make 200001 characters.
  EXPECT_EQ(lua_.view("#tojson(fromjson('[' .. string.rep('7,', 99999) .. '7]'))"), std::to_string(2 * 100000 + 1));
}

// Every reference to a string is written out, so the text may be far larger than
// what the state holds; it counts against what the state may still take.
TEST(TojsonMemoryTest, WhatItBuildsBeyondWhatTheStateMayStillTakeFailsAsRunningOutOfMemory) {
  // Expects the chunk to declare n beforehand. The table holds n references to one string of 1
  // MiB, so the state stores that text once while the JSON repeats it n times.
  const std::string references = "local s = string.rep('s', 2^20) local t = {} for i = 1, n do t[i] = s end\n";
  struct Case {
    const char* why;
    std::string chunk;
    std::string outcome;  // the text's length, or the failure's message
  };
  // An element costs its 2^20 letters, two quotes and a comma. The last has no comma but there are
  // two brackets, which gives 8 * (2^20 + 3) + 1. In the garbage case each pass leaves two strings
  // of about 1 MiB, roughly 8 MiB in all, so the result fits only after a collection. The hundred
  // rows yield only about 2 MB of text, so there the built values must tip the balance. Three
  // escaped strings come to 18 MiB.
  const Case cases[] = {
      {"eight MiB of text in a state of sixteen", "local n = 8\n" + references + "return #tojson(t)",
       std::to_string(8 * ((1 << 20) + 3) + 1)},
      {"garbage the script left is collected to make room",
       "collectgarbage('stop') for i = 1, 4 do local g = string.rep('g', 2^20) .. i end\nlocal n = 8\n" + references +
           "return #tojson(t)",
       std::to_string(8 * ((1 << 20) + 3) + 1)},
      {"sixty-four references to one MiB", "local n = 64\n" + references + "return #tojson(t)",
       "the script ran out of memory (a script may hold 16 MiB)"},
      {"the values built count, not only the text: a hundred references to ten thousand numbers",
       "local row = {} for i = 1, 10000 do row[i] = 7 end local t = {} for i = 1, 100 do t[i] = row end\n"
       "return #tojson(t)",
       "the script ran out of memory (a script may hold 16 MiB)"},
      {"escapes make a text six times as long as its strings",
       "local s = string.rep('\\1', 2^20) return #tojson({s, s, s})",
       "the script ran out of memory (a script may hold 16 MiB)"},
  };
  for (const Case& c : cases) {
    // Sets the limit of 16 MiB that the failure message names. A new state for each case keeps one
    // case's memory from counting against the next.
    LuaTestState lua(16u << 20);
    lua.register_function("tojson", tojson);
    LuaState state = lua.get();
    ASSERT_EQ(lua::loadstring(state, c.chunk), 0) << c.why;
    int status = lua::pcall(state, 0, 1, 0);
    // On success the top of the stack is the length as a number, read here as text; otherwise it
    // is the error, turned into a message with the help of the status.
    EXPECT_EQ(status == 0 ? tobytestring(state, -1) : failed_call_message(state, status), c.outcome) << c.why;
    // Checked in both directions: the allowance must be reported as exhausted after a memory
    // failure, and must not be after a success.
    EXPECT_EQ(lua::allowance_exhausted(state), status == lua::ERRMEM) << c.why;
    lua::pop(state, 1);
  }
}

TEST_F(LuaJsonTest, FromjsonGivesTheLuaForm) {
  struct Case {
    const char* why;
    const char* json;  // a Lua string literal
    const char* expression;  // over the result v
    std::string seen;
  };
  // The code 0x20AC keeps its low byte 0xAC, which is 172. Keys and strings are treated
  // differently: the bytes 195 and 169 stay as they are in a string, but in a key each is taken as
  // a character and encoded again, giving \195\131 and \194\169.
  const Case cases[] = {
      {"a bare number", "'5'", "v, type(v)", R"(5, "number")"},
      {"a null element leaves a hole", "'[1,null,3]'", "v[1], v[2], v[3]", "1, nil, 3"},
      {"\\u20ac keeps the low 8 bits", R"('"\\u20ac"')", "#v, v:byte()", "1, 172"},
      {"UTF-8 in a string passes byte for byte", R"('"\195\169"')", "v", "\"\xC3\xA9\""},
      {"a non-ASCII key is pushed as text", R"('{"\195\169":1}')", "v['\\195\\131\\194\\169']", "1"},
      {"a later repeated key wins", R"('{"a":1,"a":2}')", "v.a", "2"},
      {"an empty array is an empty table", "'[]'", "v", "{}"},
      {"beyond the double range is infinite", "'-1e309'", "v == -math.huge", "true"},
      {"members and elements", R"('{"a":[1,2.5,"x"],"b":{"c":null},"d":false}')", "v",
       R"({a={1=1,2=2.5,3="x"},b={},d=false})"},
  };
  for (const Case& c : cases) {
    // The function wrapper keeps v local and lets the expression return several values at once, as
    // in "v, type(v)".
    std::string code = std::string("(function() local v = fromjson(") + c.json + ") return " + c.expression + " end)()";
    EXPECT_EQ(lua_.view(code), c.seen) << c.why;
  }
}

TEST_F(LuaJsonTest, FromjsonOfTextThatIsNoJsonPrintsItAndFails) {
  struct Case {
    const char* why;
    const char* text;
    const char* line;
  };
  const Case cases[] = {
      {"an object that never closes", "{", "DEBUG invalid JSON: {"},
      {"text after the value", "1 2", "DEBUG invalid JSON: 1 2"},
      {"the empty text", "", "DEBUG invalid JSON: "},
      {"a password stays off the console", R"({"pwd":"abc")", R"(DEBUG invalid JSON: {"pwd":"********")"},
  };
  // A new capture for each case, so the comparison covers exactly two lines in their order: first
  // the rejected text, then the failure of the call. The password is masked even though its text
  // cannot be parsed.
  for (const Case& c : cases) {
    ConsoleCapture console;
    EXPECT_EQ(lua_.view(std::string("fromjson('") + c.text + "')"), kFromjsonError + std::string("Invalid JSON"))
        << c.why;
    EXPECT_EQ(console.lines(), (std::vector<std::string>{c.line, "ERROR: Lua error in fromjson: Lua error: Invalid JSON"}))
        << c.why;
  }
  // A missing argument differs from the empty text above: it is refused as a parameter and not as
  // invalid JSON.
  ConsoleCapture console;
  EXPECT_EQ(lua_.view("fromjson()"), kFromjsonError + std::string("Wrong parameter 1"));
}

TEST_F(LuaJsonTest, ConversionsMoveExactlyOneValue) {
  // Below the converted value sit two slots that must stay untouched.
  lua::pushtext(state(), "below");
  lua::pushinteger(state(), 42);
  // Compiles and runs a chunk that leaves its table in slot 3, above the two markers.
  ASSERT_EQ(lua::loadstring(state(), "return {list = {1, {x = 'y'}}, flag = true}"), 0);
  ASSERT_EQ(lua::pcall(state(), 0, 1, 0), 0);
  JsonValue value = lua_to_jsvalue(state());
  EXPECT_EQ(write_json(value), R"({"flag":true,"list":[1,{"x":"y"}]})");
  // The conversion removed the table it read, and nothing else.
  ASSERT_EQ(lua::gettop(state()), 2);

  push_jsvalue(state(), *read_json_value(R"({"a":[1,[2,{"b":null}]],"c":"d"})").value);
  ASSERT_EQ(lua::gettop(state()), 3);
  // The null under b does not survive the trip: a nil value leaves no key in a Lua table, and the
  // resulting empty table is written as {}.
  EXPECT_EQ(write_json(lua_to_jsvalue(state())), R"({"a":[1,[2,{}]],"c":"d"})");
  EXPECT_EQ(lua::gettop(state()), 2);
  EXPECT_EQ(tobytestring(state(), 1), "below");
}

TEST_F(LuaJsonTest, NumbersKeepTheirExactValue) {
  // 0.1 is not exactly one tenth as a double; its exact value crosses.
  lua::pushnumber(state(), 0.1);
  // The conversion itself does not round. The shortest digits that tojson gives for 1/3 must
  // therefore come from writing the number, not from reading it off the stack.
  JsonValue value = lua_to_jsvalue(state());
  EXPECT_EQ(value.as_number(), *json_number_from_double(0.1));
  // All 55 digits of the double nearest to 0.1; a shortest form would have kept only the 1.
  EXPECT_EQ(value.as_number().coefficient, "1000000000000000055511151231257827021181583404541015625");
}

}  // namespace
}  // namespace lanternhop
