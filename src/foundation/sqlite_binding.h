// The thin binding to the SQLite 3 C library: connection and statement handles
// and the operations on them. Every failed library call raises the UserError of
// sqlError; nothing is retried (waiting on a lock is the busy timeout's job).
// The binding holds no lock: use each connection, and its statements, from one
// thread at a time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/sqlite_types.h"

struct sqlite3;
struct sqlite3_stmt;

namespace lanternhop {

// One prepared statement, owned. Move-only. `sqlite::finalize` ends it and
// reports a failure; a statement not yet finalized is finalized when destroyed,
// its result ignored. A statement compiled from a text without SQL holds null.
class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* handle) : handle_(handle) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* raw() const { return handle_; }
  // Gives up ownership without finalizing.
  sqlite3_stmt* release();

 private:
  sqlite3_stmt* handle_ = nullptr;
};

// One open connection, owned, with the statements kept for it (sqlite::kept).
// Move-only. `sqlite::close` ends it and reports a failure; a handle still open when
// destroyed is closed then, quietly, once its last statement is finalized, so no
// error path leaks a connection.
class Database {
 public:
  Database() = default;
  explicit Database(sqlite3* handle) : handle_(handle) {}
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The library's connection, or null once closed.
  sqlite3* raw() const { return handle_; }
  bool is_open() const { return handle_ != nullptr; }
  // Gives up ownership without closing; the kept statements are finalized first.
  sqlite3* release();

  // The statement kept for `sql` (see sqlite::kept), or null.
  Statement* find_kept(const std::string& sql);
  // Keeps `stmt` for `sql` until the connection closes or is released.
  Statement& keep(std::string sql, Statement stmt);
  // Finalizes every kept statement.
  void finalize_kept();

 private:
  sqlite3* handle_ = nullptr;
  std::vector<std::pair<std::string, Statement>> kept_;  // a few: searched in order
};

namespace sqlite {

// Opens (creating when missing, read-write) the file at `path`, whose bytes are
// handed to the library unchanged, and sets a 10 000 ms busy timeout. On failure
// no connection is left open; the label is "open " + the path's quoted form.
Database open(const std::string& path);

// As open, for a file that must exist already: a missing one fails with
// ErrorCantOpen and is not created.
Database open_existing(const std::string& path);

// Finalizes the connection's kept statements and closes it. Fails with ErrorBusy
// while another statement of it is not finalized; the connection then stays open
// and usable.
void close(Database& db);

// True while a transaction begun by BEGIN or SAVEPOINT is open on the connection;
// false in autocommit mode, also after the library rolled a transaction back itself.
bool in_transaction(const Database& db);

// How long a statement meeting a locked database retries before it fails with
// ErrorBusy.
void set_busy_timeout(Database& db, std::chrono::milliseconds timeout);

// Compiles the first statement of `sql` (encoded as UTF-8); the rest is ignored.
// A text without SQL yields a statement that steps to ErrorMisuse.
Statement prepare(Database& db, const std::string& sql);

// The statement of `sql` that the connection keeps for reuse: compiled as prepare
// does at its first use, then handed out again until the connection closes (close
// and release finalize it). Use it from the connection's thread, one use at a time,
// and end each use with `reset`. Raises as prepare; a failed compile keeps nothing.
Statement& kept(Database& db, const std::string& sql);

// Makes a statement ready to run again: resets it and clears its bindings. Never raises.
void reset(Statement& stmt);

// Row or Done; every other outcome raises (label "step").
StepResult step(Statement& stmt);

// Releases the statement whatever the outcome, then raises a failure (label
// "finalize"); after a failed step that is the step's error again.
void finalize(Statement& stmt);

// Parameter indexes count from 1. Text and blob bytes are bound with their
// length (zero bytes kept) and copied by the library before the call returns.
void bindNull(Statement& stmt, int index);
void bindInt64(Statement& stmt, int index, std::int64_t value);
void bindDouble(Statement& stmt, int index, double value);
void bindText(Statement& stmt, int index, const std::string& bytes);
void bindBlob(Statement& stmt, int index, const std::string& bytes);

// As bindText, but the library reads the bytes where they are, uncopied: they must
// stay alive and unchanged until the statement is reset, rebound or finalized.
void bindTextInPlace(Statement& stmt, int index, std::string_view bytes);

// Binds the values to parameters 1..n in order; the first failure stops it and
// leaves earlier bindings in place. A value beyond the statement's parameters
// fails with ErrorRange.
void bind(Statement& stmt, const std::vector<SQLData>& values);

// Column i (from 0) of the current row by its storage class; a text or blob is
// read whole, zero bytes included.
SQLData column(Statement& stmt, int index);

// Every column of the current row, in order; empty for a statement without any.
std::vector<SQLData> columns(Statement& stmt);

}  // namespace sqlite
}  // namespace lanternhop
