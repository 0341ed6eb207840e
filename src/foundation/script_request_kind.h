// Which script entry a Lua run serves; ordered by declaration (CHAT first).
#pragma once

#include <string>

namespace lanternhop {

enum class ScriptRequestKind { CHAT, PROCESS, BOTSCRIPT, BROWSERREQUEST };

std::string script_request_kind_name(ScriptRequestKind kind);

}  // namespace lanternhop
