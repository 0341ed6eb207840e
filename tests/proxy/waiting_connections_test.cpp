// The bound on connections waiting for their replies: places are refused past it
// and come back as their tickets end.
#include "proxy/waiting_connections.h"

#include <gtest/gtest.h>

#include <vector>

namespace lanternhop {
namespace {

// 1024 / 4 gives 256 and 48 / 4 gives 12. 524288 / 4 would be 131072, so the cap decides, and 3 /
// 4 rounds down to 0, which is lifted to 1.
TEST(WaitingConnectionsTest, TheBoundIsAQuarterOfTheDescriptorsWithinItsCap) {
  struct Case {
    std::size_t openFiles;
    std::size_t bound;
    const char* why;
  } cases[] = {
      {1024, 256, "the usual desktop limit"},
      {524288, kMaxConnectionsWaiting, "a raised limit meets the cap"},
      {48, 12, "a low limit keeps three quarters free"},
      {3, 1, "never none"},
  };
  for (const Case& c : cases) EXPECT_EQ(waiting_bound_for(c.openFiles), c.bound) << c.why;
}

TEST(WaitingConnectionsTest, PastTheBoundNoPlaceIsGivenUntilATicketEnds) {
  WaitingConnections waiting(2);
  std::vector<WaitingConnections::Ticket> tickets;
  // Each turn leaves a moved-from ticket in the optional, which is destroyed at the end of the
  // turn. It must not give back the place that now belongs to the vector's ticket.
  for (int i = 0; i < 2; ++i) {
    std::optional<WaitingConnections::Ticket> ticket = waiting.try_admit();
    ASSERT_TRUE(ticket);
    tickets.push_back(std::move(*ticket));
  }
  EXPECT_FALSE(waiting.try_admit());
  EXPECT_EQ(waiting.size(), 2u) << "a moved ticket holds one place, the emptied one none";

  tickets.pop_back();
  EXPECT_EQ(waiting.size(), 1u);
  // The new ticket is kept in a variable: a discarded one would free its place at once, and the
  // refusal after it would not happen.
  std::optional<WaitingConnections::Ticket> again = waiting.try_admit();
  EXPECT_TRUE(again);
  EXPECT_FALSE(waiting.try_admit());
}

}  // namespace
}  // namespace lanternhop
