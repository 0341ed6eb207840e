// The key of a session's cached Lua interpreters. The interpreter type itself
// belongs to the scripting layer; the session records only hold and drop them.
#pragma once

#include <compare>
#include <string>

#include "foundation/script_request_kind.h"

namespace lanternhop {

class LuaInstance;

struct LuaInstanceKey {
  bool canReadState = false;
  std::string scriptPath;
  ScriptRequestKind kind = ScriptRequestKind::CHAT;
  auto operator<=>(const LuaInstanceKey&) const = default;
};

}  // namespace lanternhop
