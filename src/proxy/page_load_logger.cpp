/*
 * Turns a session's last API status into a database file name and hands the page-load action to
 * the database function under that name. The name is worked out anew on each write, so records
 * follow the character and ascension as the stored status changes. The logging switch is tested
 * before the status is read.
 */
#include "proxy/page_load_logger.h"

#include <limits>
#include <stdexcept>

#include "foundation/json_member_reading.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/safe_file_name.h"

namespace lanternhop {

std::string page_load_database_name(const JsonValue& status) {
  const JsonValue* facts = status.find("status");
  if (facts == nullptr || !facts->is_object()) throw LanternhopException::Internal("Error parsing API status");
  std::optional<std::string> name = json_text_member(*facts, "name");
  if (!name) throw LanternhopException::Internal("Error parsing API text name");
  std::optional<std::int64_t> completed = json_integer_member(*facts, "ascensions");
  // The largest value is refused because adding one to it below would overflow a signed integer.
  if (!completed || *completed == std::numeric_limits<std::int64_t>::max())
    throw LanternhopException::Internal("Error parsing API number ascensions");
  require_safe_file_name(*name);
  // A name of "Ann" with 4 completed gives "Ann-5.ascension-log.sqlite3".
  return *name + "-" + std::to_string(*completed + 1) + ".ascension-log.sqlite3";
}

void write_page_load(const GlobalRefStuff& global, const PageLoadDatabaseFn& logDatabaseAction, const RefType& ref,
                     DatabaseAction action) {
  if (!global.environmentSettings.logPageLoads) return;
  // Read in place: the status is a sizeable document, and only its name and number count.
  std::optional<std::string> name =
      refSessionData(ref).lastApiStatus.modify([](const std::optional<JsonValue>& status) {
        return status ? std::optional<std::string>(page_load_database_name(*status)) : std::nullopt;
      });
  // Reached only when no status is stored; a malformed one has already raised inside the callback.
  if (!name) throw std::runtime_error("No API status loaded yet: page load not logged");
  logDatabaseAction(*name, std::move(action));
}

PageLoadLoggerFn make_page_load_logger(const GlobalRefStuff& global, PageLoadDatabaseFn logDatabaseAction) {
  return [global, logDatabaseAction = std::move(logDatabaseAction)](const RefType& ref, DatabaseAction action) {
    write_page_load(global, logDatabaseAction, ref, std::move(action));
  };
}

}  // namespace lanternhop
