// The data-file conversion run: the shipped update-datafiles.lua, run once per
// data-file update in a Lua state of its own that offers only the standard
// libraries and fromjson, tojson and simplexmldata_to_table. Relies on the batch
// state, the JSON and XML functions and the traceback handler.
#pragma once

#include <string>

namespace lanternhop {

// Relative to the working directory.
inline constexpr const char* kUpdateDatafilesScriptPath = "scripts/lanternhop-internal/update-datafiles.lua";

// Runs the chunk in a fresh state, its results dropped; the state is closed on
// every road. A chunk that does not compile prints the three "luadatafileload"
// lines and then fails as a call of its message does. A failed call prints the
// four "luadatafile" lines and raises InternalError with Lua's message, whatever
// the error value (read by error_value_text).
void run_datafile_script(const std::string& script);

// run_datafile_script over the bytes of update-datafiles.lua, read anew on every
// call. A file that cannot be read raises std::system_error before any state exists.
void run_update_datafiles_script();

}  // namespace lanternhop
