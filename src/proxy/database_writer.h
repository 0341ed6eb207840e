// A database owned by one writer thread, which runs the work queued for it one
// piece at a time in arrival order, so the database is never touched by two
// threads. Rows that wait together are committed together: a burst of page loads
// or chat messages costs one sync, and a lone row is committed at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "foundation/blocking_queue.h"
#include "foundation/one_shot.h"
#include "foundation/request_context.h"
#include "foundation/sqlite_binding.h"

namespace lanternhop {

// One piece of a writer's work: a row (the default), which may share a transaction
// with the rows queued beside it, or work that runs on its own, outside any
// transaction, after every row before it is committed (a checkpoint, the close).
struct DatabaseWork {
  DatabaseWork(DatabaseAction rowAction) : action(std::move(rowAction)) {}  // NOLINT: a row converts implicitly
  static DatabaseWork on_its_own(DatabaseAction action) {
    DatabaseWork work(std::move(action));
    work.alone = true;
    return work;
  }

  DatabaseAction action;
  bool alone = false;
};

using DatabaseQueue = BlockingQueue<DatabaseWork>;

// The most rows one transaction takes; a longer burst is committed in parts.
inline constexpr std::size_t kMaxRowsPerCommit = 500;

// What a writer does once its queue has stayed empty for `after`: it calls
// `closeIdle` with its database, on its own thread. True means the database has
// been closed and the writer ends; false, that it waits on, and asks again after
// a second more without work (or `after`, when shorter).
struct WriterIdleEnd {
  std::chrono::milliseconds after;
  std::function<bool(Database&)> closeIdle;
};

// Hands the database to a new thread labelled `label` that runs the work put on
// `queue` (a new queue unless one is given, which may already hold work) and
// returns the queue. Rows waiting together run in one transaction, each within a
// savepoint of its own: a row that raises prints "WARNING: " + label + " exception: "
// + its text and is undone alone, and the others are committed; should the
// transaction itself fail, the rows not yet reported run again one by one. A row
// found alone runs without a transaction. The thread ends once a piece of work has
// closed the database, work still behind it dropped with the same WARNING line, or
// once `idleEnd` (when given) has closed it. Pushing on the queue never blocks.
DatabaseQueue start_database_writer(const std::string& label, Database db, DatabaseQueue queue = {},
                                    std::optional<WriterIdleEnd> idleEnd = std::nullopt);

// Closes the handle, also when the close fails: the handle goes either way.
void close_database(Database& db);

// Queues work that runs on its own; the slot tells its outcome. Whatever ends the
// work (a dropped queue included), the slot is filled; a fill that came first wins.
OneShot<bool> queue_on_its_own(const DatabaseQueue& writer, std::function<void(Database&)> work);

// The writer folds the write-ahead log in, closes the file and ends, after the work
// queued before. The slot fails with the fold-in's error (the file is closed even
// then) or when the writer had gone already.
OneShot<bool> close_through_writer(const DatabaseQueue& writer);

}  // namespace lanternhop
