// The bounded count of connections waiting for their replies.
#include "proxy/waiting_connections.h"

#include <algorithm>
#include <utility>

namespace lanternhop {

std::size_t waiting_bound_for(std::size_t openFiles) {
  return std::clamp<std::size_t>(openFiles / 4, 1, kMaxConnectionsWaiting);
}

WaitingConnections::Ticket& WaitingConnections::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

WaitingConnections::Ticket::~Ticket() { release(); }

void WaitingConnections::Ticket::release() {
  // Taken out first: this may be the last hold on the count.
  std::shared_ptr<Shared> shared = std::move(shared_);
  if (!shared) return;
  std::lock_guard lock(shared->lock);
  --shared->waiting;
}

WaitingConnections::WaitingConnections(std::size_t bound)
    : shared_(std::make_shared<Shared>(std::max<std::size_t>(bound, 1))) {}

std::optional<WaitingConnections::Ticket> WaitingConnections::try_admit() const {
  std::lock_guard lock(shared_->lock);
  if (shared_->waiting >= shared_->bound) return std::nullopt;
  ++shared_->waiting;
  return Ticket(shared_);
}

std::size_t WaitingConnections::size() const {
  std::lock_guard lock(shared_->lock);
  return shared_->waiting;
}

std::size_t WaitingConnections::bound() const { return shared_->bound; }

}  // namespace lanternhop
