// SQL through the binding with text parameters, the standard connection set-up,
// and the two warning lines that every failed query leaves behind.
#include "foundation/database_access.h"

#include <chrono>
#include <exception>

#include "foundation/console_log.h"
#include "foundation/data_directories.h"
#include "foundation/lanternhop_exception.h"

namespace lanternhop {

std::optional<std::string> ResultValue::text() const {
  if (auto* v = std::get_if<SQLInteger>(&data_)) return std::to_string(v->value);
  if (auto* v = std::get_if<SQLText>(&data_)) return v->bytes;
  if (std::holds_alternative<SQLNull>(data_)) return std::nullopt;
  throw LanternhopException::Internal("Unexpected database contents");
}

namespace {

// Compiling a statement reads the schema, which takes the file's lock; a process
// holding the file in exclusive locking mode keeps that lock for as long as it runs.
// That is named for what it is, not shown as a failed query. Any other failure
// shows in the statement that follows, as before.
void require_not_held(Database& db, const std::string& path) {
  try {
    sqlite::prepare(db, "SELECT 1 FROM sqlite_master;");
  } catch (const SQLiteFailure& failure) {
    if (failure.code() != SQLiteError::ErrorBusy) return;
    throw DataDirectoryInUse("the data directory " + data_directory() + " is in use by another lanternhop (it holds " +
                             path + "); LANTERNHOP_DIRECTORY can point this one at another directory");
  }
}

}  // namespace

Database open_database(const std::string& kind, const std::string& file_name) {
  const std::string path = path_for_kind(kind, file_name);
  Database db = sqlite::open(path);
  db_exec(db, "PRAGMA busy_timeout = 1000;");
  db_exec(db, "PRAGMA checkpoint_fullfsync = 1;");
  db_exec(db, "PRAGMA locking_mode = EXCLUSIVE;");
  require_not_held(db, path);
  db_exec(db, "PRAGMA journal_mode = WAL;");
  // This SQLite obeys the first PRAGMA; the connection keeps the longer wait.
  sqlite::set_busy_timeout(db, std::chrono::milliseconds(10000));
  return db;
}

std::vector<ResultRow> db_query(Database& db, const std::string& sql, const DbParameters& parameters) {
  Statement stmt;
  try {
    stmt = sqlite::prepare(db, sql);
    int index = 1;
    for (const auto& parameter : parameters) {
      if (parameter) {
        sqlite::bindText(stmt, index, *parameter);
      } else {
        sqlite::bindNull(stmt, index);
      }
      ++index;
    }
    std::vector<ResultRow> rows;
    while (sqlite::step(stmt) == StepResult::Row) {
      ResultRow row;
      for (SQLData& value : sqlite::columns(stmt)) row.emplace_back(std::move(value));
      rows.push_back(std::move(row));
    }
    sqlite::finalize(stmt);
    return rows;
  } catch (...) {
    log_warning("db exception: " + error_text(std::current_exception()));
    log_warning("  for query: " + sql);
    // A failed step makes finalize report the same error again; that is ignored.
    stmt = Statement();
    throw;
  }
}

void db_exec(Database& db, const std::string& sql, const DbParameters& parameters) {
  db_query(db, sql, parameters);
}

namespace {

void exec_kept(Database& db, const std::string& sql, const DbParameters& parameters, bool withLast,
               const std::string* last) {
  Statement* stmt = nullptr;
  try {
    stmt = &sqlite::kept(db, sql);
    int index = 1;
    auto bind = [&](const std::string* text) {
      if (text != nullptr) {
        sqlite::bindTextInPlace(*stmt, index, *text);
      } else {
        sqlite::bindNull(*stmt, index);
      }
      ++index;
    };
    for (const auto& parameter : parameters) bind(parameter ? &*parameter : nullptr);
    if (withLast) bind(last);
    while (sqlite::step(*stmt) == StepResult::Row) {
    }
    // The bindings point into `parameters`: none may outlive the call.
    sqlite::reset(*stmt);
  } catch (...) {
    if (stmt != nullptr) sqlite::reset(*stmt);
    log_warning("db exception: " + error_text(std::current_exception()));
    log_warning("  for query: " + sql);
    throw;
  }
}

}  // namespace

void db_exec_kept(Database& db, const std::string& sql, const DbParameters& parameters) {
  exec_kept(db, sql, parameters, false, nullptr);
}

void db_exec_kept(Database& db, const std::string& sql, const DbParameters& parameters, const std::string* last) {
  exec_kept(db, sql, parameters, true, last);
}

}  // namespace lanternhop
