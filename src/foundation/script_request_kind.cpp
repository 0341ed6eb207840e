/*
 * Maps a script request kind to its enumerator's spelling.
 */
#include "foundation/script_request_kind.h"

namespace lanternhop {

std::string script_request_kind_name(ScriptRequestKind kind) {
  switch (kind) {
    case ScriptRequestKind::CHAT: return "CHAT";
    case ScriptRequestKind::PROCESS: return "PROCESS";
    case ScriptRequestKind::BOTSCRIPT: return "BOTSCRIPT";
    case ScriptRequestKind::BROWSERREQUEST: return "BROWSERREQUEST";
  }
  // Reached only by a value outside the four enumerators, such as one from a cast.
  return "?";
}

}  // namespace lanternhop
