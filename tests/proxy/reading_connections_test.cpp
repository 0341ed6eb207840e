// The bound on connections being read: past it the oldest is cut off, so its
// reader sees the end of the stream and knows not to answer.
#include "proxy/reading_connections.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <vector>

#include "support/console_capture.h"

namespace lanternhop {
namespace {

// One connection: the server's end, whose reading is bounded, and the browser's.
struct SocketPair {
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    server = Socket(fds[0]);
    browser = Socket(fds[1]);
  }
  // True when the server's end reads the end of the stream at once.
  bool server_sees_end() const {
    char byte;
    return ::recv(server.fd(), &byte, 1, MSG_DONTWAIT) == 0;
  }
  Socket server;
  Socket browser;
};

TEST(ReadingConnectionsTest, TheBoundIsAQuarterOfTheDescriptorsWithinItsFloorAndCap) {
  struct Case {
    std::size_t openFiles;
    std::size_t bound;
    const char* why;
  } cases[] = {
      {1024, kMaxConnectionsBeingRead, "the usual desktop limit meets the cap"},
      {256, 64, "a quarter, as many as may wait for replies"},
      {64, 16, "a low limit keeps three quarters free"},
      {20, kMinConnectionsBeingRead, "a browser's own connections are still read"},
      {0, kMinConnectionsBeingRead, "never fewer"},
  };
  for (const Case& c : cases) EXPECT_EQ(reading_bound_for(c.openFiles), c.bound) << c.why;
}

TEST(ReadingConnectionsTest, PastTheBoundTheOldestIsCutOff) {
  ReadingConnections reading(2);
  std::vector<SocketPair> pairs(4);
  std::vector<ReadingConnections::Ticket> tickets;
  testing::ConsoleCapture console;
  tickets.push_back(reading.admit(pairs[0].server));
  tickets.push_back(reading.admit(pairs[1].server));
  EXPECT_TRUE(console.lines().empty());
  EXPECT_FALSE(pairs[0].server_sees_end());

  EXPECT_FALSE(tickets[1].release()) << "read to its end in time";
  tickets.push_back(reading.admit(pairs[2].server));
  EXPECT_FALSE(pairs[0].server_sees_end()) << "a released one no longer counts";
  tickets.push_back(reading.admit(pairs[3].server));
  EXPECT_TRUE(pairs[0].server_sees_end());
  EXPECT_FALSE(pairs[2].server_sees_end());
  EXPECT_EQ(reading.size(), 2u);
  const std::string cutOff = "WARNING: More than 2 browser connections were being read; the oldest one was closed.";
  EXPECT_EQ(console.lines(), std::vector<std::string>{cutOff});

  EXPECT_TRUE(tickets[0].release()) << "its request is not to be answered";
  EXPECT_TRUE(tickets[0].release()) << "asking again gives the same answer";
  EXPECT_FALSE(tickets[2].release());
}

}  // namespace
}  // namespace lanternhop
