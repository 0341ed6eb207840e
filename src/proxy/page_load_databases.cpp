#include "proxy/page_load_databases.h"

#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "foundation/console_log.h"
#include "foundation/data_directories.h"
#include "foundation/database_access.h"
#include "foundation/one_shot.h"
#include "foundation/page_load_writer.h"
#include "foundation/safe_file_name.h"
#include "foundation/wal_checkpoint.h"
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

bool fold_in_page_load_database(const OpenPageLoadDatabases& databases, const std::string& fileName) {
  require_safe_file_name(fileName);
  std::optional<DatabaseQueue> writer;
  {
    OpenPageLoadDatabases::Table& table = *databases.table_;
    std::lock_guard lock(table.lock);
    if (auto found = table.writers.find(fileName); found != table.writers.end()) {
      writer = found->second;
    } else {
      checkpoint_database_file(path_for_kind("sqlite3 log", fileName));
      return false;
    }
  }
  OneShot<bool> done;
  writer->push([done](Database& db) {
    // Whatever ends the action, the waiter is released; a fill that came first wins.
    struct ReleaseWaiter {
      OneShot<bool> slot;
      ~ReleaseWaiter() { slot.fail(std::make_exception_ptr(std::runtime_error("checkpoint was abandoned"))); }
    } release{done};
    try {
      checkpoint_wal(db);
      done.fill(true);
    } catch (const std::exception&) {
      done.fail(std::current_exception());
    }
  });
  return done.wait();
}

FoldInFn fold_in_function(const OpenPageLoadDatabases& databases) {
  return [databases](const std::string& fileName) { return fold_in_page_load_database(databases, fileName); };
}

PageLoadDatabaseFn page_load_database_function(const OpenPageLoadDatabases& databases) {
  return [databases](const std::string& fileName, DatabaseAction action) {
    log_database_action(databases, fileName, std::move(action));
  };
}

}  // namespace lanternhop
