// The texts and the lazily parsed URI of the script-run results.
#include "scripting/script_outcome.h"

#include "foundation/text_form.h"

namespace lanternhop {

std::string results_list_text(const LuaResults& results) { return text_form(results); }

Uri ScriptReply::uri() const { return parse_uri_ref(uriText); }

}  // namespace lanternhop
