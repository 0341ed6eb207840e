/*
 * Runs two script functions that talk to the author's web service, against a fake server on this
 * machine. Each test queues a reply, calls the function from Lua, and compares both the Lua view
 * of the result and the request the server recorded. The fixture points the LANTERNHOP_AUTHOR_HOST
 * setting at the fake, so replies have to be queued before the call that consumes them.
 */
#include "scripting/author_service_functions.h"

#include <gtest/gtest.h>

#include <string>

#include "support/console_capture.h"
#include "support/fake_game_server.h"
#include "support/lua_test_state.h"
#include "support/processor_double.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

using testing::ConsoleCapture;
using testing::FakeGameServer;
using testing::FakeReply;
using testing::LuaTestState;
using testing::ScopedEnv;

// The author's service is a loopback fake named by the setting.
class AuthorServiceFunctionsTest : public ::testing::Test {
 protected:
  AuthorServiceFunctionsTest() : author_("LANTERNHOP_AUTHOR_HOST", server_.url("").c_str()) {
    lua_.register_function("lanternhop_list_ascension_logs", lanternhop_list_ascension_logs, ref_);
    lua_.register_function("get_latest_lanternhop_version", get_latest_lanternhop_version, ref_);
  }

  // The order of these members matters: author_ is built from the server's address and ref_ from
  // the processor. lua_ comes last, so it is destroyed first, while all that its functions use
  // still exists.
  FakeGameServer server_;
  ScopedEnv author_;
  testing::ProcessorDouble processor_;
  RefType ref_ = testing::make_script_context(processor_);
  LuaTestState lua_;
};

TEST_F(AuthorServiceFunctionsTest, TheLogListPostsExactlyItsThreeFieldsAndGivesTheReplyAsItIs) {
  // The byte E9 is é in Latin-1 and is not valid UTF-8 where it stands. Lua is expected to see it
  // as the two bytes C3 A9, and the 500 status does not turn the reply into an error.
  server_.push_reply(
      FakeReply::bytes("HTTP/1.0 500 Internal Server Error\r\nContent-Length: 12\r\n\r\nno logs: \xE9!"));
  EXPECT_EQ(lua_.view("lanternhop_list_ascension_logs(42, 'key&=1')"), "\"no logs: \xC3\xA9!\"")
      << "whatever the status; the reply's bytes reach Lua as text";
  ASSERT_EQ(server_.requests().size(), 1u);
  const testing::RecordedRequest request = server_.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path(), "/lanternhop/ascension-log");
  // The & and = inside the key are escaped as %26 and %3D; unescaped, they would read as the start
  // of a further form field.
  EXPECT_EQ(request.body, "action=list&playerid=42&secretkey=key%26%3D1");
}

TEST_F(AuthorServiceFunctionsTest, TheLatestVersionIsAShortJsonObjectOrArrayOrNothing) {
  // The text around the padding takes 27 characters, 25 before it and 2 after, so 973 x's bring
  // the whole to the 1000 that are still accepted.
  std::string padded = "{\"version\":\"3.50\",\"pad\":\"" + std::string(1000 - 27, 'x') + "\"}";
  ASSERT_EQ(padded.size(), 1000u);
  struct Case {
    const char* why;
    std::string body;
    std::string seen;
  };
  // The limit counts the characters of the whole body: one trailing space after the longest
  // accepted object makes it 1001, and nothing is returned. Refused replies give no result at all
  // rather than an error.
  const Case cases[] = {
      {"a 1000-character object", padded, "{pad=\"" + std::string(973, 'x') + "\",version=\"3.50\"}"},
      {"an array", "[1,\"a\"]", "{1=1,2=\"a\"}"},
      {"one character too long", padded + " ", "(nothing)"},
      {"not JSON", "<html>down</html>", "(nothing)"},
      {"a bare string", "\"3.50\"", "(nothing)"},
      {"a bare number", "3.5", "(nothing)"},
      {"white space before the document", " {\"version\":\"3.50\"}", "(nothing)"},
      {"an empty body", "", "(nothing)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    server_.push_reply(FakeReply::ok(c.body));
    EXPECT_EQ(lua_.view("get_latest_lanternhop_version()"), c.seen);
    // Asked in every case, so a refused body is known to have come from a real request.
    EXPECT_EQ(server_.requests().back().path(), "/lanternhop/latest-version.json");
  }
}

TEST_F(AuthorServiceFunctionsTest, AnUnsetOrUnreachableServiceIsAnErrorOfTheFunction) {
  ConsoleCapture console;
  {
    // Hides the fixture's address until the block closes; the refused connection below needs it
    // set again.
    ScopedEnv unset("LANTERNHOP_AUTHOR_HOST", nullptr);
    const std::string unset_text =
        ": Internal error: LANTERNHOP_AUTHOR_HOST is not set (the address of the program author's web service)";
    EXPECT_EQ(lua_.view("get_latest_lanternhop_version()"),
              "error: Hostside exception in get_latest_lanternhop_version" + unset_text);
    EXPECT_EQ(lua_.view("lanternhop_list_ascension_logs(1, 'k')"),
              "error: Hostside exception in lanternhop_list_ascension_logs" + unset_text);
  }
  // With no address set, both functions failed before anything was sent.
  EXPECT_TRUE(server_.requests().empty());
  server_.refuse_connections();
  // Finding the prefix at position 0 means the text starts with it. The words after it depend on
  // how the connection failed and are left open.
  EXPECT_EQ(lua_.view("get_latest_lanternhop_version()")
                .rfind("error: Hostside exception in "
                       "get_latest_lanternhop_version: ",
                       0),
            0u);
}

}  // namespace
}  // namespace lanternhop
