// A session's page-load logger: sends each page-load insert to the database of the
// character and ascension that the session's last API status names.
#pragma once

#include <string>

#include "foundation/json_value.h"
#include "foundation/request_context.h"
#include "proxy/page_load_databases.h"

namespace lanternhop {

// "<character>-<ascension>.ascension-log.sqlite3" for a status object, the
// ascension being the completed ascensions plus one. Raises InternalError when the
// status lacks the name or the number, or when the name is not a safe file name.
std::string page_load_database_name(const JsonValue& status);

// With page-load logging off, does nothing. Otherwise passes the action to
// `logDatabaseAction` with the database name of the session's lastApiStatus; when
// the session has read no status yet it raises std::runtime_error (not a
// LanternhopException) and queues nothing.
void write_page_load(const GlobalRefStuff& global, const PageLoadDatabaseFn& logDatabaseAction, const RefType& ref,
                     DatabaseAction action);

// write_page_load bound to the process record and the database function, as the
// `pageLoadLogger` of a new session.
PageLoadLoggerFn make_page_load_logger(const GlobalRefStuff& global, PageLoadDatabaseFn logDatabaseAction);

}  // namespace lanternhop
