// The label of a step that a task's thread runs for another part of the program,
// such as the answer steps of a fetch run by the thread that then processes the page.
#pragma once

#include <string>

namespace lanternhop {

// While it lives, the calling thread is named after `label` as fork_labelled names a
// thread after its task's label; the name it had comes back when it ends. For the
// thread that made it only; naming never fails the step.
class StepLabel {
 public:
  explicit StepLabel(const std::string& label);
  ~StepLabel();
  StepLabel(const StepLabel&) = delete;
  StepLabel& operator=(const StepLabel&) = delete;

 private:
  char previous_[16] = {};
  bool restore_ = false;
};

}  // namespace lanternhop
