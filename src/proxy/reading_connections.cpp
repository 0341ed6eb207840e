// The bounded set of connections being read; relies on shutdown(2) waking a
// reader blocked on the socket from another thread.
#include "proxy/reading_connections.h"

#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <utility>

#include "foundation/console_log.h"

namespace lanternhop {

std::size_t reading_bound_for(std::size_t openFiles) {
  return std::clamp<std::size_t>(openFiles / 4, kMinConnectionsBeingRead, kMaxConnectionsBeingRead);
}

ReadingConnections::Ticket::Ticket(Ticket&& other) noexcept
    : shared_(std::move(other.shared_)), id_(other.id_), cutOff_(other.cutOff_) {}

ReadingConnections::Ticket& ReadingConnections::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
    id_ = other.id_;
    cutOff_ = other.cutOff_;
  }
  return *this;
}

ReadingConnections::Ticket::~Ticket() { release(); }

bool ReadingConnections::Ticket::release() {
  if (!shared_) return cutOff_;
  std::lock_guard lock(shared_->lock);
  // Gone from the set without a release: it was cut off.
  cutOff_ = shared_->reading.erase(id_) == 0;
  shared_.reset();
  return cutOff_;
}

ReadingConnections::ReadingConnections(std::size_t bound)
    : shared_(std::make_shared<Shared>(std::max<std::size_t>(bound, 1))) {}

ReadingConnections::Ticket ReadingConnections::admit(const Socket& socket) const {
  bool cut = false;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(shared_->lock);
    id = shared_->nextId++;
    shared_->reading.emplace(id, socket.fd());
    if (shared_->reading.size() > shared_->bound) {
      auto oldest = shared_->reading.begin();
      // Under the lock: its ticket cannot be released, nor its socket closed, meanwhile.
      ::shutdown(oldest->second, SHUT_RDWR);
      shared_->reading.erase(oldest);
      cut = true;
    }
  }
  if (cut)
    log_warning("More than " + std::to_string(shared_->bound) +
                " browser connections were being read; the oldest one was closed.");
  return Ticket(shared_, id);
}

void ReadingConnections::cut_all() const {
  std::lock_guard lock(shared_->lock);
  for (const auto& [id, fd] : shared_->reading) ::shutdown(fd, SHUT_RDWR);
  shared_->reading.clear();
}

std::size_t ReadingConnections::size() const {
  std::lock_guard lock(shared_->lock);
  return shared_->reading.size();
}

}  // namespace lanternhop
