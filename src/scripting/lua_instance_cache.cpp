// Look-up and set-up of a session's cached request states.
#include "scripting/lua_instance_cache.h"

#include <mutex>

#include "foundation/console_log.h"
#include "foundation/text_form.h"
#include "foundation/timing_log.h"
#include "scripting/instance_setup.h"

namespace lanternhop {

std::string lua_instance_key_text(const LuaInstanceKey& key) {
  return std::string("(") + (key.canReadState ? "True" : "False") + "," + show_string(key.scriptPath) + "," +
         script_request_kind_name(key.kind) + ")";
}

ScriptOutcome<std::shared_ptr<LuaInstance>> get_lua_instance(ScriptRequestKind kind, const std::string& path,
                                                             const RefType& ref) {
  // The read permission is part of the key, so the same script has separate instances with and
  // without it.
  LuaInstanceKey key{can_read_state(ref), path, kind};
  // Declared before the guard, so the mutex is released before this reference to its map is let
  // go.
  std::shared_ptr<LuaInstanceMap> held = refSessionData(ref).luaInstances.lock();
  LuaInstanceMap& map = *held;
  // Held through the whole set-up, so two requests for one key cannot both build an instance;
  // requests for other keys in this map wait too.
  std::lock_guard lock(map.lock);
  if (auto found = map.instances.find(key); found != map.instances.end()) return found->second;

  log_debug("Making lua instance: " + lua_instance_key_text(key));
  ScriptOutcome<OwnedLuaState> setup =
      log_timing(ref, "setup lua instance: " + path + "|" + script_request_kind_name(kind),
                 [&] { return setup_lua_instance_api(kind, path, ref); });
  // Nothing is stored on failure, so the next request tries the set-up again.
  if (auto* failure = std::get_if<FailurePair>(&setup)) return *failure;
  auto instance = std::make_shared<LuaInstance>(std::move(std::get<OwnedLuaState>(setup)));
  map.instances.emplace(std::move(key), instance);
  return instance;
}

void drop_lua_instance(ScriptRequestKind kind, const std::string& path, const RefType& ref,
                       const std::shared_ptr<LuaInstance>& instance) {
  LuaInstanceKey key{can_read_state(ref), path, kind};
  std::shared_ptr<LuaInstanceMap> held = refSessionData(ref).luaInstances.lock();
  LuaInstanceMap& map = *held;
  std::lock_guard lock(map.lock);
  auto found = map.instances.find(key);
  // If the map already holds a newer instance under this key, that one stays.
  if (found == map.instances.end() || found->second != instance) return;
  log_debug("Dropping lua instance: " + lua_instance_key_text(key));
  // Removes only the map's reference; the state closes once the last holder lets go.
  map.instances.erase(found);
}

}  // namespace lanternhop
