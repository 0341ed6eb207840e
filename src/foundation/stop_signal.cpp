// The stop request behind the accept loop's poll().
#include "foundation/stop_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace lanternhop {

struct StopSignal::Shared {
  Shared() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  ~Shared() { ::close(fd); }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  int fd;
  OneShot<bool> stopped;
};

StopSignal::StopSignal() : shared_(std::make_shared<Shared>()) {}

void StopSignal::raise() const {
  if (!shared_->stopped.fill(true)) return;
  // The counter only ever goes from 0 to 1, so this write cannot block or fail
  // for lack of room.
  std::uint64_t one = 1;
  while (::write(shared_->fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool StopSignal::raised() const { return shared_->stopped.is_filled(); }

int StopSignal::wake_fd() const { return shared_->fd; }

}  // namespace lanternhop
