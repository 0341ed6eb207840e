/*
 * Drives send_response with an action that makes the reply and a responder that delivers it, and
 * makes either one fail. A failing action still leaves a responder to answer through, so its error
 * becomes a status 500 reply; a failing responder leaves a console warning instead.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "foundation/lanternhop_exception.h"
#include "game/browser_http.h"
#include "proxy/server_main.h"
#include "support/console_capture.h"

namespace lanternhop {
namespace {

using testing::ConsoleCapture;

TEST(SendResponseTest, AFailingActionIsAnsweredWithStatus500AndTheErrorText) {
  // The space after \xe9 in the table is needed: a hex escape takes in every hex digit that
  // follows, and the "f" of "full" is one.
  struct Case {
    std::function<HttpResponse()> action;
    std::string bytes;
    const char* why;
  } cases[] = {
      {[]() -> HttpResponse { throw LanternhopException::Internal("boom"); },
       "HTTP/1.1 500 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\nError:\n\n"
       "Internal error: boom",
       "the program's own error by its text"},
      {[]() -> HttpResponse { throw std::runtime_error("disk \xe9 full"); },
       "HTTP/1.1 500 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\nError:\n\n"
       "disk \xe9 full",
       "any library error, its bytes unchanged"},
      {[] { return text_reply("fine"); },
       "HTTP/1.1 200 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\nfine",
       "a successful action's reply as it is"},
  };
  for (const Case& c : cases) {
    // Starts empty for every case, so a missing call to the responder shows.
    std::optional<HttpResponse> sent;
    send_response([&](const HttpResponse& r) { sent = r; }, c.action);
    ASSERT_TRUE(sent) << c.why;
    EXPECT_EQ(response_head_text(*sent) + sent->body, c.bytes) << c.why;
  }
}

TEST(SendResponseTest, AResponderThatFailsIsReportedAndNothingEscapes) {
  ConsoleCapture console;
  EXPECT_NO_THROW(send_response([](const HttpResponse&) { throw std::runtime_error("connection gone"); },
                                [] { return text_reply("x"); }));
  EXPECT_TRUE(console.contains("WARNING: send_response exception: connection gone"));
}

}  // namespace
}  // namespace lanternhop
