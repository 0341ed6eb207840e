#include "proxy/page_load_databases.h"

#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "foundation/console_log.h"
#include "foundation/data_directories.h"
#include "foundation/database_access.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/one_shot.h"
#include "foundation/page_load_writer.h"
#include "foundation/safe_file_name.h"
#include "foundation/wal_checkpoint.h"
#include "proxy/database_writer.h"

namespace lanternhop {

struct OpenPageLoadDatabases::Table {
  struct Entry {
    DatabaseQueue queue;
    bool held = false;  // archiving: no writer runs the queue, the file is closed
  };
  // Held while a database is opened, held or released, and while work is queued, so
  // nothing reaches a queue whose writer has gone.
  std::mutex lock;
  std::map<std::string, Entry> writers;
};

namespace {

using Table = OpenPageLoadDatabases::Table;

DatabaseQueue open_writer(const std::string& fileName, DatabaseQueue queue = {}) {
  log_plain("DB: Opening log database: " + fileName);
  Database db = open_database("sqlite3 log", fileName);
  db_exec(db, kPageLoadsTable);
  return start_database_writer("lhn:dblogchan", std::move(db), std::move(queue));
}

// Queues work that runs on its own; the slot tells its outcome. Whatever ends the
// work (a dropped queue included), the slot is filled; a fill that came first wins.
OneShot<bool> queue_on_its_own(const DatabaseQueue& writer, std::function<void(Database&)> work) {
  OneShot<bool> done;
  writer.push(DatabaseWork::on_its_own([done, work = std::move(work)](Database& db) {
    struct ReleaseWaiter {
      OneShot<bool> slot;
      ~ReleaseWaiter() { slot.fail(std::make_exception_ptr(std::runtime_error("database work was abandoned"))); }
    } release{done};
    try {
      work(db);
      done.fill(true);
    } catch (const std::exception&) {
      done.fail(std::current_exception());
    }
  }));
  return done;
}

// Ends a hold, under the table's lock: what waited goes to the file opened anew.
void release_locked(Table& table, const std::string& fileName) {
  auto found = table.writers.find(fileName);
  if (found == table.writers.end() || !found->second.held) return;
  DatabaseQueue waiting = found->second.queue;
  if (waiting.size() == 0) {
    table.writers.erase(found);
    return;
  }
  try {
    open_writer(fileName, waiting);
    found->second.held = false;
  } catch (const std::exception& error) {
    log_warning("DB: " + std::to_string(waiting.size()) + " page-load records for " + fileName +
                " are lost: " + error_text(error));
    table.writers.erase(found);
  }
}

class HeldDatabase final : public LogDatabaseHold {
 public:
  HeldDatabase(std::shared_ptr<Table> table, std::string fileName)
      : table_(std::move(table)), fileName_(std::move(fileName)) {}
  ~HeldDatabase() override {
    std::lock_guard lock(table_->lock);
    release_locked(*table_, fileName_);
  }

 private:
  std::shared_ptr<Table> table_;
  std::string fileName_;
};

}  // namespace

OpenPageLoadDatabases::OpenPageLoadDatabases() : table_(std::make_shared<Table>()) {}

void log_database_action(const OpenPageLoadDatabases& databases, const std::string& fileName, DatabaseAction action) {
  require_safe_file_name(fileName);
  Table& table = *databases.table_;
  std::lock_guard lock(table.lock);
  auto found = table.writers.find(fileName);
  if (found == table.writers.end()) found = table.writers.emplace(fileName, Table::Entry{open_writer(fileName)}).first;
  found->second.queue.push(std::move(action));
}

bool fold_in_page_load_database(const OpenPageLoadDatabases& databases, const std::string& fileName) {
  require_safe_file_name(fileName);
  std::optional<OneShot<bool>> done;
  {
    Table& table = *databases.table_;
    std::lock_guard lock(table.lock);
    auto found = table.writers.find(fileName);
    if (found == table.writers.end() || found->second.held) {
      checkpoint_database_file(path_for_kind("sqlite3 log", fileName));
      return false;
    }
    // Queued under the lock: a hold that comes later queues its close behind it.
    done = queue_on_its_own(found->second.queue, checkpoint_wal);
  }
  return done->wait();
}

std::unique_ptr<LogDatabaseHold> hold_page_load_database(const OpenPageLoadDatabases& databases,
                                                         const std::string& fileName) {
  require_safe_file_name(fileName);
  Table& table = *databases.table_;
  std::lock_guard lock(table.lock);
  std::optional<DatabaseQueue> writer;
  if (auto found = table.writers.find(fileName); found != table.writers.end()) {
    if (found->second.held) throw LanternhopException::Internal("page-load database " + fileName + " is already held");
    writer = found->second.queue;
  }
  table.writers.insert_or_assign(fileName, Table::Entry{DatabaseQueue{}, true});
  try {
    if (writer) {
      // Waited for under the lock, so nothing new reaches the old queue once its writer has gone.
      queue_on_its_own(*writer, [](Database& db) {
        struct CloseAtEnd {
          Database& db;
          ~CloseAtEnd() { db = Database(); }
        } close{db};
        checkpoint_wal(db);
        sqlite::close(db);
      }).wait();
    } else {
      checkpoint_database_file(path_for_kind("sqlite3 log", fileName));
    }
  } catch (const std::exception&) {
    release_locked(table, fileName);
    throw;
  }
  return std::make_unique<HeldDatabase>(databases.table_, fileName);
}

FoldInFn fold_in_function(const OpenPageLoadDatabases& databases) {
  return [databases](const std::string& fileName) { return fold_in_page_load_database(databases, fileName); };
}

HoldLogDatabaseFn hold_function(const OpenPageLoadDatabases& databases) {
  return [databases](const std::string& fileName) { return hold_page_load_database(databases, fileName); };
}

PageLoadDatabaseFn page_load_database_function(const OpenPageLoadDatabases& databases) {
  return [databases](const std::string& fileName, DatabaseAction action) {
    log_database_action(databases, fileName, std::move(action));
  };
}

}  // namespace lanternhop
