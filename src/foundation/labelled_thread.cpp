#include "foundation/labelled_thread.h"

#include <thread>

namespace lanternhop {

void fork_labelled(const std::string& label, std::function<void()> action) {
  std::thread([label, action = std::move(action)] {
    try {
      action();
    } catch (...) {
      log_warning(mask_secrets(label + " exception: " + error_text(std::current_exception())));
    }
  }).detach();
}

}  // namespace lanternhop
