// The browser connections whose request waits for its reply (queued for the page
// worker, being served, or on a chat thread), and their bound. Each holds a
// descriptor and a thread until its reply is written, and a flood of requests
// whose senders never read a reply would otherwise take every descriptor of the
// process; past the bound a request is turned away at once instead, so that
// descriptors stay free for game connections, databases and logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace lanternhop {

// Far above what one player's browsers keep waiting at once.
inline constexpr std::size_t kMaxConnectionsWaiting = 256;

// The bound for a process allowed `openFiles` descriptors: a quarter of them, at
// most kMaxConnectionsWaiting, at least one.
std::size_t waiting_bound_for(std::size_t openFiles);

// Copies share the count. Thread-safe.
class WaitingConnections {
  struct Shared;

 public:
  // One connection's place among those waiting, held until its reply is written.
  // Move-only; the place ends with it.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

   private:
    friend class WaitingConnections;
    Ticket(std::shared_ptr<Shared> shared, std::uint64_t id) : shared_(std::move(shared)), id_(id) {}
    void release();
    std::shared_ptr<Shared> shared_;
    std::uint64_t id_ = 0;
  };

  explicit WaitingConnections(std::size_t bound);

  // A place, or nullopt when `bound` connections are waiting already. `giveUp`
  // (may be empty) answers the connection without its reply, should the program's
  // stop give up on it.
  std::optional<Ticket> try_admit(std::function<void()> giveUp = {}) const;
  // For the program's stop once it has waited long enough: calls the giveUp of
  // every connection waiting now, once each, outside the lock.
  void give_up_all() const;
  std::size_t size() const;
  std::size_t bound() const;

 private:
  struct Shared {
    explicit Shared(std::size_t b) : bound(b) {}
    const std::size_t bound;
    mutable std::mutex lock;
    std::uint64_t nextId = 0;
    std::map<std::uint64_t, std::function<void()>> waiting;  // id -> giveUp, emptied once called
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace lanternhop
