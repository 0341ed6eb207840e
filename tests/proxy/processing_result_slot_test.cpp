// The bounded hand-over of a processor's result.
#include "proxy/processing_result_slot.h"

#include <gtest/gtest.h>

namespace lanternhop {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<ProcessedResult> page(const std::string& text) {
  return std::make_shared<ProcessedResult>(ProcessedResult::processed(text, parse_uri_ref("/main.php"), {}, 200));
}

TEST(ProcessingResultSlotTest, AWorkerThatNeverFillsTheSlotGivesTheTimeoutResultForGood) {
  ProcessedResultSlot slot;
  int timeouts = 0;
  ProcessedResultWait wait = bounded_result_wait(
      slot,
      [&timeouts] {
        ++timeouts;
        return placeholder_failure("gave up");
      },
      10ms);

  std::shared_ptr<ProcessedResult> first = wait();
  EXPECT_EQ(first->page, "<pre style=\"color: red\">gave up</pre>{ Lanternhop page processing. }");
  EXPECT_EQ(first->status, 500);
  slot.fill(page("late"));
  EXPECT_EQ(wait(), first) << "the worker's late result does not replace it";
  EXPECT_EQ(timeouts, 1);
}

TEST(ProcessingResultSlotTest, TheWorkersResultIsGivenToEveryRun) {
  ProcessedResultSlot slot;
  ProcessedResultWait wait = bounded_result_wait(
      slot, [] { return placeholder_failure("gave up"); }, 10ms);
  std::shared_ptr<ProcessedResult> result = page("done");
  slot.fill(result);
  EXPECT_EQ(wait(), result);
  EXPECT_EQ(wait(), result);
}

}  // namespace
}  // namespace lanternhop
