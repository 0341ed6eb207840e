// The page-load log: one row of `pageloads` per page the page processor handled,
// in the page-load database of the session's character and ascension. The row's
// column texts are made in the logging thread, so the database writer only runs a
// ready insert and a bad record fails on its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/database_access.h"
#include "foundation/fetched_page.h"
#include "foundation/json_value.h"
#include "foundation/outcome.h"
#include "foundation/request_context.h"
#include "foundation/uri.h"

namespace lanternhop {

// The table the insert fills; the server creates it when it opens a database.
inline constexpr const char* kPageLoadsTable =
    "CREATE TABLE IF NOT EXISTS pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TEXT NOT NULL, "
    "statusbefore TEXT, statusafter TEXT, statebefore TEXT, stateafter TEXT, sessionid TEXT NOT NULL, requestedurl "
    "TEXT NOT NULL, parameters TEXT, retrievedurl TEXT, pagetext TEXT);";

// One page load, built once and never changed.
struct LogItem {
  Time requestTime;
  Outcome<JsonValue> statusBefore;
  Outcome<JsonValue> statusAfter;  // a failed load is kept as its failure
  std::optional<StateStoreValue> stateBefore;
  std::optional<StateStoreValue> stateAfter;
  std::string sessionId;
  Uri requestedUri;
  std::optional<FormParams> requestParams;  // absent for a request without a form
  Uri retrievedUri;
  std::shared_ptr<const std::string> pageText;  // the body bytes as the game sent them, shared
};

// "2013-05-01 12:00:00.5 CEST": local date and time, the fraction of the second
// only when there is one (microseconds, trailing zeros dropped), and the local
// zone's abbreviation (its offset as +hhmm when it has none).
std::string local_time_text(Time time);

// The character, ascension and day sets of a snapshot in the text form:
// [("character",fromList [...]),("ascension",fromList [...]),("day",fromList [...])].
std::string state_text(const StateStoreValue& state);

// The values of the record's row in column order (NULL for a failed status and for
// absent parameters), all but the last, the page bytes, which the insert binds from
// the item in place. Raises InternalError "Invalid state while logging" when a
// snapshot is absent.
DbParameters pageload_columns(const LogItem& item);

// Builds the record's row and hands its insert to the session's page-load logger
// (refWritePageLoad); returns once the logger has taken or dropped it. The insert
// holds the process's pageLoadRecords until its writer has run or dropped it.
// Raises what pageload_columns and the logger raise.
void insert_pageload(const RefType& ref, LogItem item);

// Starts the thread "proxy:logresult", which waits for the status before the page,
// then for the status after it (which never raises), builds the record with the
// context's session id and inserts it. A LanternhopException on the way is printed
// as "ERROR: processpage logging exception: " + its text with secrets masked, and
// nothing is logged. Returns at once. The thread holds the process's
// pageLoadRecords until the record is handed to the logger.
void queue_pageload(const RefType& ref, std::function<JsonValue()> statusBefore, Time requestTime,
                    std::optional<StateStoreValue> stateBefore, Uri requestedUri,
                    std::optional<FormParams> requestParams, Uri retrievedUri,
                    std::shared_ptr<const std::string> pageText,
                    std::function<Outcome<JsonValue>()> statusAfter, std::optional<StateStoreValue> stateAfter);

}  // namespace lanternhop
