/*
 * Tests plain TCP streams from openTCPConnection against a loopback server that sends fixed bytes,
 * and tests how opening a connection fails. The stream tests write a request and flush it before
 * they read the answer. Lines, blocks and the remaining contents draw on the same received bytes,
 * so the tests mix these reads to show that none loses what another left behind.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/lanternhop_exception.h"
#include "game/stream_error.h"
#include "game/tcp_connect.h"
#include "support/fake_game_server.h"

namespace lanternhop {
namespace {

using testing::FakeGameServer;
using testing::FakeReply;

// Exceptions of other types pass through. When nothing is thrown, a failure is recorded and Io is
// returned, a kind no caller here expects.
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
  // The stream ended without a line feed and one is added, so an unfinished last line looks like a
  // finished one. The "\r\n" of the first line was kept as received.
  EXPECT_EQ(stream->connGetLine(), "last without end\n");
  EXPECT_EQ(error_kind([&] { stream->connGetLine(); }), StreamError::Kind::EndOfStream);
  // At the end of the stream a line read throws, but block and contents reads give an empty
  // string.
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
  // Ten of the second block's 150000 bytes are already taken, so 149990 and the four of "rest"
  // remain, well under the limit of 1000000.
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
  // The join must come before seen is read, since the reader thread writes it without a lock.
  reader.join();
  // The close may come while the reader waits or before it has begun to read, so either kind is
  // right. Later calls can only find the stream closed.
  EXPECT_TRUE(seen == StreamError::Kind::EndOfStream || seen == StreamError::Kind::Closed);
  EXPECT_EQ(error_kind([&] { stream->connGetLine(); }), StreamError::Kind::Closed);
  EXPECT_EQ(error_kind([&] { stream->connFlush(); }), StreamError::Kind::Closed);
}

TEST(OpenTcpConnectionTest, UrlWithoutAuthorityIsAnInternalError) {
  try {
    // A mailto URI has a path but no authority, so there is no host to connect to.
    openTCPConnection("mailto:someone@example.com");
    ADD_FAILURE() << "no error";
  } catch (const LanternhopException& error) {
    EXPECT_EQ(error.which(), LanternhopException::Case::InternalError);
  }
}

// A name lookup needs descriptors too; without one it must fail as socket() does,
// not as a host that does not exist, or a connection retries it for ever.
TEST(OpenTcpConnectionTest, ALookupWithoutAFreeDescriptorFailsAsOutOfDescriptors) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  std::vector<int> taken;
  rlimit low = before;
  // A limit of at most 256 makes using up the descriptors quick. The hard limit stays as it was,
  // so the old soft limit can be put back.
  low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Opens until open fails, which leaves no descriptor for the lookup.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  std::exception_ptr failure;
  try {
    lookup_ipv4_host("localhost");
  } catch (...) {
    failure = std::current_exception();
  }
  // Looked at only once descriptors are free: the sanitizers need some to check it.
  for (int fd : taken) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &before);
  // Stays empty if the lookup threw nothing, and the comparison below then fails.
  std::optional<std::string> outcome;
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    outcome = is_out_of_descriptors(error) ? "out of descriptors" : std::string(error.what());
  }
  EXPECT_EQ(outcome, "out of descriptors");
  EXPECT_EQ(lookup_ipv4_host("127.0.0.1").s_addr, htonl(INADDR_LOOPBACK)) << "a dotted address needs no lookup";
}

}  // namespace
}  // namespace lanternhop
