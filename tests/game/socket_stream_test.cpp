#include <gtest/gtest.h>

#include <thread>

#include "foundation/lanternhop_exception.h"
#include "game/stream_error.h"
#include "game/tcp_connect.h"
#include "support/fake_game_server.h"

namespace lanternhop {
namespace {

using testing::FakeGameServer;
using testing::FakeReply;

StreamError::Kind error_kind(const std::function<void()>& action) {
  try {
    action();
  } catch (const StreamError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "no StreamError";
  return StreamError::Kind::Io;
}

TEST(SocketStreamTest, LinesBlocksAndTheEnd) {
  FakeGameServer server;
  server.push_reply(FakeReply::bytes("HTTP/1.1 200 OK\r\nbare\nabcdefg\nlast without end"));
  auto stream = openTCPConnection(server.url());
  stream->connPut("GET / HTTP/1.1\r\n");
  stream->connPut("\r\n");
  stream->connFlush();
  EXPECT_EQ(stream->connGetLine(), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(stream->connGetLine(), "bare\n");
  EXPECT_EQ(stream->connGetBlock(0), "");
  EXPECT_EQ(stream->connGetBlock(3), "abc");
  EXPECT_EQ(stream->connGetLine(), "defg\n");
  EXPECT_EQ(stream->connGetLine(), "last without end\n");
  EXPECT_EQ(error_kind([&] { stream->connGetLine(); }), StreamError::Kind::EndOfStream);
  EXPECT_EQ(stream->connGetBlock(5), "");
  EXPECT_EQ(stream->connGetContents(1000), "");
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(server.requests()[0].raw, "GET / HTTP/1.1\r\n\r\n");
}

// Lines and blocks longer than one receive, with bytes left buffered behind each of them.
TEST(SocketStreamTest, LinesAndBlocksAcrossManyReceives) {
  const std::string longLine = std::string(70000, 'a') + "\n";
  const std::string block(150000, 'b');
  FakeGameServer server;
  server.push_reply(FakeReply::bytes(longLine + block + "short\n" + block + "rest"));
  auto stream = openTCPConnection(server.url());
  stream->connPut("GET / HTTP/1.1\r\n\r\n");
  stream->connFlush();
  EXPECT_EQ(stream->connGetLine(), longLine);
  EXPECT_EQ(stream->connGetBlock(block.size()), block);
  EXPECT_EQ(stream->connGetLine(), "short\n");
  EXPECT_EQ(stream->connGetBlock(10), "bbbbbbbbbb");
  EXPECT_EQ(stream->connGetContents(1000000), block.substr(10) + "rest");
}

// The keep-alive connection replaces a TCP connection whose reader may be waiting.
TEST(SocketStreamTest, CloseEndsAReadWaitingInAnotherThread) {
  FakeGameServer server;
  server.push_reply(FakeReply::silence());
  auto stream = openTCPConnection(server.url());
  stream->connPut("GET / HTTP/1.1\r\n\r\n");
  stream->connFlush();
  ASSERT_TRUE(server.wait_for_requests(1));
  StreamError::Kind seen = StreamError::Kind::Io;
  std::thread reader([&] { seen = error_kind([&] { stream->connGetLine(); }); });
  stream->connClose();
  reader.join();
  EXPECT_TRUE(seen == StreamError::Kind::EndOfStream || seen == StreamError::Kind::Closed);
  EXPECT_EQ(error_kind([&] { stream->connGetLine(); }), StreamError::Kind::Closed);
  EXPECT_EQ(error_kind([&] { stream->connFlush(); }), StreamError::Kind::Closed);
}

TEST(OpenTcpConnectionTest, UrlWithoutAuthorityIsAnInternalError) {
  try {
    openTCPConnection("mailto:someone@example.com");
    ADD_FAILURE() << "no error";
  } catch (const LanternhopException& error) {
    EXPECT_EQ(error.which(), LanternhopException::Case::InternalError);
  }
}

}  // namespace
}  // namespace lanternhop
