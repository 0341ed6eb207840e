// The browser connections whose request is still being read, and their bound.
// Browsers open spare connections ahead of use and may leave them idle, and so may
// anyone who wants to take every descriptor of the process; past the bound the
// connection that has been read longest is cut off, so a new one is always read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "game/socket.h"

namespace lanternhop {

// Far above what browsers keep open to one site, whose requests arrive at once;
// far below the usual 1024 descriptors of a process.
inline constexpr std::size_t kMaxConnectionsBeingRead = 64;
// The connections one browser opens to a site at once (six), with room to spare.
inline constexpr std::size_t kMinConnectionsBeingRead = 8;

// The bound for a process allowed `openFiles` descriptors: a quarter of them, as
// for the connections waiting for replies, so that together they leave half for
// game connections, databases and logs; within kMinConnectionsBeingRead and
// kMaxConnectionsBeingRead.
std::size_t reading_bound_for(std::size_t openFiles);

// Copies share the set. Thread-safe.
class ReadingConnections {
  struct Shared;

 public:
  // One connection's place among those being read, held from its accept until its
  // request has been read. Must be released before its socket is closed, so that a
  // cut-off never reaches a descriptor that was reused. Move-only.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    // release().
    ~Ticket();
    // Ends the connection's place; true when it had been cut off as the oldest
    // before (its request is then not to be answered). Later calls change nothing
    // and give the same answer.
    bool release();

   private:
    friend class ReadingConnections;
    Ticket(std::shared_ptr<Shared> shared, std::uint64_t id) : shared_(std::move(shared)), id_(id) {}
    std::shared_ptr<Shared> shared_;
    std::uint64_t id_ = 0;
    bool cutOff_ = false;
  };

  explicit ReadingConnections(std::size_t bound = kMaxConnectionsBeingRead);

  // Counts the socket as being read. When that makes one more than the bound, the
  // oldest connection being read is cut off: its socket is shut down, so its read
  // ends as a browser's close would, and the WARNING line "More than " + bound + "
  // browser connections were being read; the oldest one was closed." is printed.
  Ticket admit(const Socket& socket) const;
  // For the program's stop: cuts off every connection being read, silently, as
  // admit cuts off the oldest.
  void cut_all() const;
  std::size_t size() const;

 private:
  struct Shared {
    explicit Shared(std::size_t b) : bound(b) {}
    const std::size_t bound;
    std::mutex lock;
    std::uint64_t nextId = 0;
    std::map<std::uint64_t, int> reading;  // id (in accept order) -> descriptor
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace lanternhop
