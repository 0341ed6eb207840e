#include "foundation/step_label.h"

#include <pthread.h>

#include <string_view>

namespace lanternhop {
namespace {

// Linux keeps 15 bytes of a thread's name; of a longer "prefix:name", the name tells
// the steps apart.
std::string thread_name_for(std::string_view label) {
  constexpr std::size_t kThreadNameBytes = 15;
  if (label.size() > kThreadNameBytes) {
    std::size_t colon = label.rfind(':');
    if (colon != std::string_view::npos && colon + 1 < label.size()) label.remove_prefix(colon + 1);
  }
  return std::string(label.substr(0, kThreadNameBytes));
}

}  // namespace

StepLabel::StepLabel(const std::string& label) {
  restore_ = pthread_getname_np(pthread_self(), previous_, sizeof previous_) == 0;
  pthread_setname_np(pthread_self(), thread_name_for(label).c_str());
}

StepLabel::~StepLabel() {
  if (restore_) pthread_setname_np(pthread_self(), previous_);
}

}  // namespace lanternhop
