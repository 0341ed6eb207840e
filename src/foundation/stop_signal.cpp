// The stop request behind the accept loop's poll() and the program's stop.
#include "foundation/stop_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>

namespace lanternhop {

struct StopSignal::Shared {
  Shared() = default;
  ~Shared() {
    if (fd >= 0) ::close(fd);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  std::mutex lock;
  std::condition_variable raisedCv;
  bool raised = false;
  int fd = -1;  // made on first use

  // Under the lock. The counter only ever goes from 0 to 1, so this write cannot
  // block or fail for lack of room.
  void wake() const {
    std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
};

StopSignal::StopSignal() : shared_(std::make_shared<Shared>()) {}

bool StopSignal::raise() const {
  {
    std::lock_guard guard(shared_->lock);
    if (shared_->raised) return false;
    shared_->raised = true;
    if (shared_->fd >= 0) shared_->wake();
  }
  shared_->raisedCv.notify_all();
  return true;
}

bool StopSignal::raised() const {
  std::lock_guard guard(shared_->lock);
  return shared_->raised;
}

bool StopSignal::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock guard(shared_->lock);
  return shared_->raisedCv.wait_until(guard, deadline, [&] { return shared_->raised; });
}

int StopSignal::wake_fd() const {
  std::lock_guard guard(shared_->lock);
  if (shared_->fd < 0) {
    shared_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (shared_->fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    if (shared_->raised) shared_->wake();
  }
  return shared_->fd;
}

}  // namespace lanternhop
