#include "proxy/page_load_databases.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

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
  explicit Table(PageLoadDatabaseLimits l) : limits(l) {}
  struct Entry {
    DatabaseQueue queue;
    bool held = false;         // archiving: no writer runs the queue, the file is closed
    std::uint64_t lastUse = 0;  // of the table's uses
  };
  const PageLoadDatabaseLimits limits;
  // Held while a database is opened, closed, held or released, and while work is
  // queued, so nothing reaches a queue whose writer has gone, and no file is opened
  // by a new writer while an old one still has it.
  std::mutex lock;
  std::map<std::string, Entry> writers;
  std::uint64_t uses = 0;
  // Set by the program's stop: no database is opened any more.
  bool closed = false;
};

namespace {

using Table = OpenPageLoadDatabases::Table;

// Run by the writer once idle, holding no lock: its database closes, and the table
// forgets it, only while nothing is queued for it. A table busy meanwhile (its lock
// may be held by one waiting for this very writer) is asked again a moment later.
bool close_when_idle(const std::weak_ptr<Table>& tableRef, const std::string& fileName, const DatabaseQueue& queue,
                     Database& db) {
  std::shared_ptr<Table> table = tableRef.lock();
  if (table) {
    std::unique_lock lock(table->lock, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    auto found = table->writers.find(fileName);
    if (found != table->writers.end() && found->second.queue.same_queue(queue)) {
      if (queue.size() > 0) return false;
      table->writers.erase(found);
    }
    // Closed under the lock: the next row for the name opens it only afterwards.
    close_database(db);
  } else {
    close_database(db);
  }
  log_plain("DB: Closed idle log database: " + fileName);
  return true;
}

DatabaseQueue open_writer(const std::shared_ptr<Table>& table, const std::string& fileName,
                          DatabaseQueue queue = {}) {
  log_plain("DB: Opening log database: " + fileName);
  Database db = open_database("sqlite3 log", fileName);
  db_exec(db, kPageLoadsTable);
  WriterIdleEnd idleEnd{table->limits.idleLimit,
                        [tableRef = std::weak_ptr<Table>(table), fileName, queue](Database& open) {
                          return close_when_idle(tableRef, fileName, queue, open);
                        }};
  return start_database_writer("lhn:dblogchan", std::move(db), std::move(queue), std::move(idleEnd));
}

// Under the table's lock, before a database is opened: while `maxOpen` are open, the
// one unused longest is closed through its writer and forgotten. Waited for under
// the lock, so nothing new reaches its queue once its writer has gone.
void make_room_locked(Table& table) {
  for (;;) {
    auto oldest = table.writers.end();
    std::size_t open = 0;
    for (auto entry = table.writers.begin(); entry != table.writers.end(); ++entry) {
      if (entry->second.held) continue;
      ++open;
      if (oldest == table.writers.end() || entry->second.lastUse < oldest->second.lastUse) oldest = entry;
    }
    if (open < table.limits.maxOpen) return;
    log_plain("DB: Closing log database: " + oldest->first + " (" + std::to_string(table.limits.maxOpen) +
              " are open)");
    try {
      close_through_writer(oldest->second.queue).wait();
    } catch (const std::exception& error) {
      log_warning("DB: " + oldest->first + " was not closed cleanly: " + error_text(error));
    }
    table.writers.erase(oldest);
  }
}

// Ends a hold, under the table's lock: what waited goes to the file opened anew.
void release_locked(const std::shared_ptr<Table>& table, const std::string& fileName) {
  auto found = table->writers.find(fileName);
  if (found == table->writers.end() || !found->second.held) return;
  DatabaseQueue waiting = found->second.queue;
  if (waiting.size() == 0) {
    table->writers.erase(found);
    return;
  }
  try {
    make_room_locked(*table);
    open_writer(table, fileName, waiting);
    found->second.held = false;
    found->second.lastUse = ++table->uses;
  } catch (const std::exception& error) {
    log_warning("DB: " + std::to_string(waiting.size()) + " page-load records for " + fileName +
                " are lost: " + error_text(error));
    table->writers.erase(found);
  }
}

class HeldDatabase final : public LogDatabaseHold {
 public:
  HeldDatabase(std::shared_ptr<Table> table, std::string fileName)
      : table_(std::move(table)), fileName_(std::move(fileName)) {}
  ~HeldDatabase() override {
    std::lock_guard lock(table_->lock);
    release_locked(table_, fileName_);
  }

 private:
  std::shared_ptr<Table> table_;
  std::string fileName_;
};

}  // namespace

std::size_t open_database_bound_for(std::size_t openFiles) {
  return std::clamp<std::size_t>(openFiles / 32, 1, kMaxOpenPageLoadDatabases);
}

OpenPageLoadDatabases::OpenPageLoadDatabases(PageLoadDatabaseLimits limits)
    : table_(std::make_shared<Table>(
          PageLoadDatabaseLimits{limits.idleLimit, std::max<std::size_t>(limits.maxOpen, 1)})) {}

void log_database_action(const OpenPageLoadDatabases& databases, const std::string& fileName, DatabaseAction action) {
  require_safe_file_name(fileName);
  const std::shared_ptr<Table>& table = databases.table_;
  std::lock_guard lock(table->lock);
  auto found = table->writers.find(fileName);
  if (found == table->writers.end()) {
    if (table->closed) throw LanternhopException::Internal("the page-load logs are closed: the program is stopping");
    make_room_locked(*table);
    found = table->writers.emplace(fileName, Table::Entry{open_writer(table, fileName)}).first;
  }
  found->second.lastUse = ++table->uses;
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
      close_through_writer(*writer).wait();
    } else {
      checkpoint_database_file(path_for_kind("sqlite3 log", fileName));
    }
  } catch (const std::exception&) {
    release_locked(databases.table_, fileName);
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

bool close_all_page_load_databases(const OpenPageLoadDatabases& databases,
                                   std::chrono::steady_clock::time_point deadline) {
  std::vector<std::pair<std::string, OneShot<bool>>> closing;
  {
    Table& table = *databases.table_;
    std::lock_guard lock(table.lock);
    table.closed = true;
    for (auto entry = table.writers.begin(); entry != table.writers.end();) {
      if (entry->second.held) {
        ++entry;
        continue;
      }
      closing.emplace_back(entry->first, close_through_writer(entry->second.queue));
      entry = table.writers.erase(entry);
    }
  }
  bool allClosed = true;
  for (const auto& [fileName, done] : closing) {
    try {
      if (done.wait_until(deadline)) continue;
      log_warning("DB: " + fileName + " was not closed in time: its last rows may be in its write-ahead log");
    } catch (const std::exception& error) {
      log_warning("DB: " + fileName + " was not closed cleanly: " + error_text(error));
    }
    allClosed = false;
  }
  return allClosed;
}

PageLoadDatabaseFn page_load_database_function(const OpenPageLoadDatabases& databases) {
  return [databases](const std::string& fileName, DatabaseAction action) {
    log_database_action(databases, fileName, std::move(action));
  };
}

}  // namespace lanternhop
