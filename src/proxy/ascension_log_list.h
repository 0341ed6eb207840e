// The page behind /custom-logs: the list of the page-load logs on disk, one row
// per character, and the parse and upload of the log that `which` names. Relies on
// the log upload and on the fold-in of write-ahead logs.
#pragma once

#include <optional>
#include <string>

#include "foundation/request_context.h"
#include "proxy/log_upload.h"

namespace lanternhop {

// One log file of the directory of kind "sqlite3 log".
struct LogEntry {
  std::string character;
  std::string ascension;  // decimal, no leading zeros, of any size
  bool compressed = false;
  bool operator==(const LogEntry&) const = default;
};

// The log a directory entry names ("<character>-<digits>.ascension-log.sqlite3",
// optionally ".bz2"), the character taking the longest possible part; nullopt for
// any other name.
std::optional<LogEntry> log_entry_for(const std::string& fileName);

// Without `which`: the list page (characters ascending by character code,
// ascensions descending, compressed logs in small print), reading only the
// directory. With it: a value that is no log name ("<something>-<digits>", a safe
// file name) raises InternalError before any file is touched; otherwise the log's
// archive when it exists, else its database after folding its write-ahead log in,
// is copied for parsing and handed to upload_parsed_log, whose page is returned.
// Errors of the copy, the parse and the upload are raised.
std::string ascension_log_list_page(const std::optional<std::string>& which, const std::string& pwd,
                                    const ParselogRunFn& runParselog, const FoldInFn& foldIn);

}  // namespace lanternhop
