/*
 * Pins the exact wording of the program's errors, read once through text() on the object and once
 * through error_text() on an exception_ptr, then the wording of two other exception kinds. The
 * last test fixes how LuaInstanceKey values sort. The tests share no state.
 */
#include "foundation/lanternhop_exception.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "foundation/lua_instance_key.h"

namespace lanternhop {
namespace {

TEST(LanternhopExceptionTest, EveryCaseShowsItsText) {
  Uri received = parse_uri_ref("http://www.example.com/login.php?x=1");
  // Nested into the HttpRequest case below, so the parentheses there must hold this error's own
  // full text, "Network error: refused".
  auto underlying = std::make_exception_ptr(LanternhopException::Network("refused"));
  struct Case {
    LanternhopException error;
    std::string text;
  } cases[] = {
      {LanternhopException::UrlMismatch("main.php", received),
       "Error loading URL: main.php, received: http://www.example.com/login.php?x=1"},
      {LanternhopException::NotLoggedIn(), "Not logged in"},
      {LanternhopException::InValhalla(), "In valhalla"},
      {LanternhopException::ApiPage("bad json"), "Error loading API: bad json"},
      // Only the path of the URI shows: no scheme, host or query.
      {LanternhopException::HttpRequest(parse_uri_ref("http://h.example/fight.php?a=1"), underlying),
       "Network connection error while loading /fight.php (exception: Network error: refused)"},
      {LanternhopException::State(), "Error loading state"},
      {LanternhopException::Internal(""), "Internal error: "},
      {LanternhopException::Lua("boom"), "Lua error: boom"},
      {LanternhopException::Network("down"), "Network error: down"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    // The pointer hides the static type, so error_text has to find the kind again and still give
    // the same words.
    EXPECT_EQ(error_text(std::make_exception_ptr(c.error)), c.text);
  }
}

TEST(LanternhopExceptionTest, ErrorTextOfOtherKinds) {
  // A UserError is wrapped as "user error (...)", while the runtime_error below shows its message
  // bare.
  EXPECT_EQ(error_text(std::make_exception_ptr(UserError("SQLite3 returned ErrorBusy while attempting to perform step."))),
            "user error (SQLite3 returned ErrorBusy while attempting to perform step.)");
  EXPECT_EQ(error_text(std::make_exception_ptr(std::runtime_error("plain"))), "plain");
}

TEST(ScriptRequestKindTest, OrderAndNames) {
  EXPECT_LT(ScriptRequestKind::CHAT, ScriptRequestKind::BROWSERREQUEST);
  EXPECT_EQ(script_request_kind_name(ScriptRequestKind::BOTSCRIPT), "BOTSCRIPT");
  // Both keys agree in flag and script name, so only the kind can make them differ or order them.
  LuaInstanceKey chat{true, "process-page.lua", ScriptRequestKind::CHAT};
  LuaInstanceKey browser{true, "process-page.lua", ScriptRequestKind::BROWSERREQUEST};
  EXPECT_NE(chat, browser);
  EXPECT_LT(chat, browser);
  // The flag is compared first.
  EXPECT_LT((LuaInstanceKey{false, "z", ScriptRequestKind::BROWSERREQUEST}), chat);
}

}  // namespace
}  // namespace lanternhop
