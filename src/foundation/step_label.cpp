/*
 * Saves the calling thread's name on construction and puts it back on destruction, but only when
 * reading it had succeeded.
 */
#include "foundation/step_label.h"

#include <pthread.h>

#include "foundation/thread_pool.h"

namespace lanternhop {

StepLabel::StepLabel(const std::string& label) {
  restore_ = pthread_getname_np(pthread_self(), previous_, sizeof previous_) == 0;
  pthread_setname_np(pthread_self(), thread_name_for(label).c_str());
}

StepLabel::~StepLabel() {
  if (restore_) pthread_setname_np(pthread_self(), previous_);
}

}  // namespace lanternhop
