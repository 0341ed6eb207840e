// The session's cache of prepared request states: one per state flag, script
// path and request kind, made on first use and reused by every later request of
// the session with that key. Relies on the instance map of the session records
// and on the instance set-up.
#pragma once

#include <memory>
#include <string>

#include "foundation/lua_instance_key.h"
#include "foundation/request_context.h"
#include "scripting/lua_instance.h"
#include "scripting/script_outcome.h"

namespace lanternhop {

// "(True," + the path as quoted text + ",PROCESS)", as the console shows a key.
std::string lua_instance_key_text(const LuaInstanceKey& key);

// The session's instance for (can_read_state(ref), path, kind). A missing one is
// announced with the DEBUG line "Making lua instance: " + key text and set up
// (timed as "setup lua instance: " + path + "|" + kind name) while the session's
// map lock is held, so the session's other look-ups wait meanwhile; other
// sessions do not. A set-up failure pair is returned and nothing is stored, so
// the next request tries again; an error raised by the set-up leaves the map as
// it was.
ScriptOutcome<std::shared_ptr<LuaInstance>> get_lua_instance(ScriptRequestKind kind, const std::string& path,
                                                             const RefType& ref);

// Takes `instance` out of the session's map when it is still there for (kind,
// path, can_read_state(ref)), with the DEBUG line "Dropping lua instance: " + key
// text; the next look-up of that key sets up a new one.
void drop_lua_instance(ScriptRequestKind kind, const std::string& path, const RefType& ref,
                       const std::shared_ptr<LuaInstance>& instance);

}  // namespace lanternhop
