// The program under an idle connection flood with few descriptors to spare, as a
// desktop's low default limit allows: accepting fails for want of descriptors, and
// the program rests, goes on and answers once the flood is gone, instead of ending.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/installed_program.h"
#include "support/test_browser.h"

namespace lanternhop {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::InstalledProgram;
using testing::TestBrowser;

TEST(DescriptorFloodTest, AcceptingOutOfDescriptorsRestsAndTheProgramAnswersAfterTheFlood) {
  InstalledProgram program;
  const int port = testing::free_loopback_port();
  // Fewer descriptors than connections may be read at once: the flood runs the
  // process out of them before the bound on reading is reached.
  std::unique_ptr<ChildProcess> run =
      program.start({}, {{"LANTERNHOP_PORT", std::to_string(port)}, {"LANTERNHOP_USE_HTTP10", "0"}},
                    ChildProcess::Limits{.openFiles = std::nullopt, .openFilesHard = 48});
  ASSERT_TRUE(testing::wait_until_alive(*run, port)) << run->output() << run->error_output();

  std::vector<std::unique_ptr<TestBrowser>> flood;
  for (int i = 0; i < 100; ++i) flood.push_back(std::make_unique<TestBrowser>(port));
  EXPECT_TRUE(run->wait_for_line(
      "WARNING: Not accepting browser connections for a moment: accept: Too many open files", 60s));
  flood.clear();

  EXPECT_TRUE(testing::wait_until_alive(*run, port)) << run->output();
  EXPECT_FALSE(run->wait_for_exit(0ms)) << run->output();
  EXPECT_EQ(run->output().find("Done! (main finished)"), std::string::npos);
}

}  // namespace
}  // namespace lanternhop
