// The bounded count of connections waiting for their replies.
#include "proxy/waiting_connections.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace lanternhop {

// Admission stores a give-up callback in a shared map under a fresh id and returns a ticket; the
// map's size is the count held against the bound. The ticket's end erases the entry and so frees
// the place. Giving up calls the callbacks but leaves the entries, so those places stay taken
// until their tickets end.
std::size_t waiting_bound_for(std::size_t openFiles) {
  // 1024 descriptors give 256, 400 give 100, and 3 give 0, which is raised to 1.
  return std::clamp<std::size_t>(openFiles / 4, 1, kMaxConnectionsWaiting);
}

WaitingConnections::Ticket& WaitingConnections::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // Frees the place held so far, which would otherwise stay counted once its id is overwritten.
    release();
    shared_ = std::move(other.shared_);
    id_ = other.id_;
  }
  return *this;
}

WaitingConnections::Ticket::~Ticket() { release(); }

void WaitingConnections::Ticket::release() {
  // Taken out first: this may be the last hold on the count.
  std::shared_ptr<Shared> shared = std::move(shared_);
  if (!shared) return;
  // Destroyed outside the lock: it holds a part of the connection's reply hand-off.
  std::function<void()> giveUp;
  std::lock_guard lock(shared->lock);
  auto found = shared->waiting.find(id_);
  if (found == shared->waiting.end()) return;
  giveUp = std::move(found->second);
  shared->waiting.erase(found);
}

WaitingConnections::WaitingConnections(std::size_t bound)
    : shared_(std::make_shared<Shared>(std::max<std::size_t>(bound, 1))) {}

std::optional<WaitingConnections::Ticket> WaitingConnections::try_admit(std::function<void()> giveUp) const {
  std::lock_guard lock(shared_->lock);
  if (shared_->waiting.size() >= shared_->bound) return std::nullopt;
  const std::uint64_t id = shared_->nextId++;
  shared_->waiting.emplace(id, std::move(giveUp));
  return Ticket(shared_, id);
}

void WaitingConnections::give_up_all() const {
  std::vector<std::function<void()>> giveUps;
  {
    // The callbacks are swapped for empty ones, so a second call skips them. They run after the
    // unlock, since one that ends its ticket takes this lock.
    std::lock_guard lock(shared_->lock);
    for (auto& [id, giveUp] : shared_->waiting)
      if (giveUp) giveUps.push_back(std::exchange(giveUp, nullptr));
  }
  for (const auto& giveUp : giveUps) giveUp();
}

std::size_t WaitingConnections::size() const {
  std::lock_guard lock(shared_->lock);
  return shared_->waiting.size();
}

std::size_t WaitingConnections::bound() const { return shared_->bound; }

}  // namespace lanternhop
