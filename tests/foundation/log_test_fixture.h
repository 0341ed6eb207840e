// A process record whose text logs live in a temporary directory, the two log
// queues with their threads, and page and chat contexts over them; plus waits
// that tell when the queue threads have dealt with everything queued so far.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/log_channels.h"
#include "foundation/one_shot.h"
#include "foundation/request_context.h"
#include "foundation/text_logs.h"
#include "support/temp_dir.h"

namespace lanternhop::testing {

inline constexpr auto kQueueSafetyNet = std::chrono::seconds(60);

class LogFixture : public ::testing::Test {
 protected:
  LogFixture() { open_text_logs(globals, dir.path()); }

  // A page context writes every line; a chat context sends its request lines to
  // the discard queue but its http-log line to the log queue.
  RefType page_context() const { return context(channels.logQueue, "s"); }
  RefType chat_context() const { return context(channels.discardQueue, "c"); }

  // Returns once every action queued on the log queue before the call has run.
  void drain_log_queue() const {
    OneShot<bool> reached;
    channels.logQueue.push([reached] { reached.fill(true); });
    ASSERT_TRUE(reached.wait_for(kQueueSafetyNet).has_value()) << "log queue thread stuck";
  }

  // Returns once the discard thread has taken every action queued on it before the
  // call; checks that the marker was dropped, not run.
  void drain_discard_queue() const {
    struct DropSignal {
      OneShot<bool> dropped;
      ~DropSignal() { dropped.fill(true); }
    };
    auto signal = std::make_shared<DropSignal>();
    OneShot<bool> dropped = signal->dropped;
    OneShot<bool> ran;
    channels.discardQueue.push([signal, ran] { ran.fill(true); });
    signal.reset();
    ASSERT_TRUE(dropped.wait_for(kQueueSafetyNet).has_value()) << "discard thread stuck";
    EXPECT_FALSE(ran.is_filled()) << "the discard queue ran an action";
  }

  std::vector<std::string> lines(const std::string& name) const {
    std::ifstream in(dir.path() / name, std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  TempDir dir;
  LogChannels channels = setup_log_channels();
  GlobalRefStuff globals;

 private:
  RefType context(LogQueue requestLogQueue, const std::string& tag) const {
    RefType ref;
    ref.logRefs = LogRefStuff{requestLogQueue, channels.logQueue};
    ref.otherRefs.connection.connectionTag = tag;
    ref.globalRefs = globals;
    return ref;
  }
};

// True for "YYYY-MM-DD HH:MM:SS UTC" with an optional fraction of one to six
// digits without a trailing zero before " UTC".
inline bool is_utc_time_text(const std::string& text) {
  auto digits = [&](std::size_t at, std::size_t n) {
    for (std::size_t i = at; i < at + n; ++i)
      if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
  };
  if (text.size() < 23 || !digits(0, 4) || text[4] != '-' || !digits(5, 2) || text[7] != '-' || !digits(8, 2) ||
      text[10] != ' ' || !digits(11, 2) || text[13] != ':' || !digits(14, 2) || text[16] != ':' || !digits(17, 2))
    return false;
  std::string rest = text.substr(19);
  if (rest == " UTC") return true;
  std::size_t fraction = rest.size() - 5;
  return rest[0] == '.' && fraction >= 1 && fraction <= 6 && digits(20, fraction) && rest[fraction] != '0' &&
         rest.substr(fraction + 1) == " UTC";
}

}  // namespace lanternhop::testing
