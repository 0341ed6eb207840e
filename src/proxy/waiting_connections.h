// The browser connections whose request waits for its reply (queued for the page
// worker, being served, or on a chat thread), and their bound. Each holds a
// descriptor and a thread until its reply is written, and a flood of requests
// whose senders never read a reply would otherwise take every descriptor of the
// process; past the bound a request is turned away at once instead, so that
// descriptors stay free for game connections, databases and logs.
#pragma once

#include <cstddef>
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
    explicit Ticket(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void release();
    std::shared_ptr<Shared> shared_;
  };

  explicit WaitingConnections(std::size_t bound);

  // A place, or nullopt when `bound` connections are waiting already.
  std::optional<Ticket> try_admit() const;
  std::size_t size() const;
  std::size_t bound() const;

 private:
  struct Shared {
    explicit Shared(std::size_t b) : bound(b) {}
    const std::size_t bound;
    mutable std::mutex lock;
    std::size_t waiting = 0;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace lanternhop
