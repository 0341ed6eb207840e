// Publishing a parsed ascension log: the log-parse run over a working copy, the
// parsed-log file, and the upload of the gzipped, base64-encoded summary to the
// program author's ascension-log service. Relies on LANTERNHOP_AUTHOR_HOST and on
// the log-parse run the caller passes in.
#pragma once

#include <functional>
#include <string>

#include "foundation/log_info.h"

namespace lanternhop {

// The log-parse run over a database file.
using ParselogRunFn = std::function<ParsedLog(const std::string& databasePath)>;

// "logs/parsed/parsed-log-" + the log name + ".json", relative to the working directory.
std::string parsed_log_path(const std::string& logName);

// Runs the parse and prints its log information without the key ("Nothing", or
// "Just (" id "," quoted name "," ascension ")"). Without log information returns
// "Log parsing error: No ascension turns found" and writes and sends nothing.
// Otherwise writes the parsed-log file (UTF-8, plain write), posts the store form,
// prints "ret: " + the reply, and returns the success page when the reply holds
// exactly one "logid: " + 40 characters of 0-9a-z, else "??? Failed to upload parsed
// log ???". Errors of the parse run, the file write and the POST are raised.
std::string upload_parsed_log(const std::string& databasePath, const std::string& logName,
                              const ParselogRunFn& runParselog);

}  // namespace lanternhop
