// A prepared request state as a session caches it: one Lua interpreter behind a
// lock of its own, held by whoever runs a script call in it. Relies on the stack
// binding; the instance map that holds these lives in the session's records.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "scripting/lua_stack.h"

namespace lanternhop {

struct LuaStateCloser {
  void operator()(LuaState state) const { lua::close(state); }
};
// A state closed when its owner lets it go (running the finalizers of its values).
using OwnedLuaState = std::unique_ptr<lua_State, LuaStateCloser>;

// Not copyable or movable: the lock and the state stay where they were made.
class LuaInstance {
 public:
  explicit LuaInstance(OwnedLuaState state) : state_(std::move(state)) {}
  LuaInstance(const LuaInstance&) = delete;
  LuaInstance& operator=(const LuaInstance&) = delete;

  // Use only while holding lock().
  LuaState state() const { return state_.get(); }
  // Held for a whole script call, so one call at a time runs in the state.
  std::mutex& lock() { return lock_; }
  // Use only while holding lock(). A retired instance serves no further call: a
  // caller that finds it so after waiting for the lock fetches the session's
  // instance again.
  bool retired() const { return retired_; }
  void retire() { retired_ = true; }
  // The program's memory that values made in the state were noted to hold outside
  // the Lua heap (the pages that page-load callbacks keep) since the state's last
  // whole collection, which the collector cannot see. Use only while holding lock().
  std::size_t& held_outside_heap() { return heldOutsideHeap_; }

 private:
  // Closed when the last holder lets the instance go: the map was emptied or the
  // session dropped, and no call is running in it any more.
  OwnedLuaState state_;
  std::mutex lock_;
  bool retired_ = false;
  std::size_t heldOutsideHeap_ = 0;
};

}  // namespace lanternhop
