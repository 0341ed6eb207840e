#include "proxy/page_load_databases.h"

#include <map>
#include <mutex>

#include "foundation/console_log.h"
#include "foundation/database_access.h"
#include "foundation/page_load_writer.h"
#include "foundation/safe_file_name.h"
#include "proxy/database_writer.h"

namespace lanternhop {

struct OpenPageLoadDatabases::Table {
  std::mutex lock;  // held while a missing database is opened
  std::map<std::string, DatabaseQueue> writers;
};

OpenPageLoadDatabases::OpenPageLoadDatabases() : table_(std::make_shared<Table>()) {}

void log_database_action(const OpenPageLoadDatabases& databases, const std::string& fileName, DatabaseAction action) {
  require_safe_file_name(fileName);
  DatabaseQueue writer = [&] {
    OpenPageLoadDatabases::Table& table = *databases.table_;
    std::lock_guard lock(table.lock);
    if (auto found = table.writers.find(fileName); found != table.writers.end()) return found->second;
    log_plain("DB: Opening log database: " + fileName);
    Database db = open_database("sqlite3 log", fileName);
    db_exec(db, kPageLoadsTable);
    DatabaseQueue queue = start_database_writer("lhn:dblogchan", std::move(db));
    table.writers.emplace(fileName, queue);
    return queue;
  }();
  writer.push(std::move(action));
}

PageLoadDatabaseFn page_load_database_function(const OpenPageLoadDatabases& databases) {
  return [databases](const std::string& fileName, DatabaseAction action) {
    log_database_action(databases, fileName, std::move(action));
  };
}

}  // namespace lanternhop
