#include "proxy/database_writer.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

#include "foundation/console_log.h"
#include "foundation/database_access.h"
#include "foundation/labelled_thread.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/wal_checkpoint.h"

namespace lanternhop {
namespace {

// How soon an idle writer whose close was refused is asked again.
constexpr std::chrono::milliseconds kIdleCloseRetry{1000};

class Writer {
 public:
  Writer(std::string label, Database db) : label_(std::move(label)), db_(std::move(db)) {}

  // Runs one batch in order; false once the database has been closed.
  bool run(std::vector<DatabaseWork>& batch) {
    std::vector<DatabaseWork*> rows;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!db_.is_open()) {
        drop(batch[i]);
        continue;
      }
      if (!batch[i].alone) {
        rows.push_back(&batch[i]);
        continue;
      }
      commit_rows(rows);
      run_reporting(batch[i]);
    }
    if (db_.is_open()) commit_rows(rows);
    return db_.is_open();
  }

  Database& database() { return db_; }

 private:
  // True when the work went through; its failure has been printed otherwise.
  bool run_reporting(DatabaseWork& work) {
    try {
      work.action(db_);
      return true;
    } catch (const std::exception& error) {
      log_warning(label_ + " exception: " + error_text(error));
      return false;
    }
  }

  void drop(const DatabaseWork&) { log_warning(label_ + " exception: the database was closed before this work ran"); }

  void commit_rows(std::vector<DatabaseWork*>& rows) {
    if (rows.size() == 1) run_reporting(*rows.front());
    if (rows.size() > 1) {
      std::vector<bool> reported(rows.size(), false);
      if (!commit_together(rows, reported)) {
        for (std::size_t i = 0; i < rows.size(); ++i)
          if (!reported[i]) run_reporting(*rows[i]);
      }
    }
    rows.clear();
  }

  // One transaction, a savepoint per row, so a failing row is undone alone. False
  // when the transaction itself failed and nothing of it stands; `reported` marks
  // the rows whose failure has been printed already.
  bool commit_together(const std::vector<DatabaseWork*>& rows, std::vector<bool>& reported) {
    try {
      db_exec_kept(db_, "BEGIN;");
      for (std::size_t i = 0; i < rows.size(); ++i) {
        db_exec_kept(db_, "SAVEPOINT row;");
        if (run_reporting(*rows[i])) {
          db_exec_kept(db_, "RELEASE row;");
          continue;
        }
        reported[i] = true;
        // Some errors (a full disk, say) make the library roll back the whole transaction.
        if (!sqlite::in_transaction(db_)) return false;
        db_exec(db_, "ROLLBACK TO row;");
        db_exec(db_, "RELEASE row;");
      }
      db_exec_kept(db_, "COMMIT;");
      return true;
    } catch (const std::exception&) {
      // db_exec has printed what failed.
      if (sqlite::in_transaction(db_)) {
        try {
          db_exec(db_, "ROLLBACK;");
        } catch (const std::exception&) {
          // Nothing more to undo with; the rows run again one by one.
        }
      }
      return false;
    }
  }

  const std::string label_;
  Database db_;
};

// Empty when nothing came within `idle` (none: no limit).
std::vector<DatabaseWork> next_batch(const DatabaseQueue& queue, std::optional<std::chrono::milliseconds> idle) {
  std::vector<DatabaseWork> batch;
  if (!idle) {
    batch.push_back(queue.pop());
  } else if (std::optional<DatabaseWork> first = queue.pop_for(*idle)) {
    batch.push_back(std::move(*first));
  } else {
    return batch;
  }
  while (batch.size() < kMaxRowsPerCommit) {
    std::optional<DatabaseWork> more = queue.pop_for(std::chrono::milliseconds(0));
    if (!more) break;
    batch.push_back(std::move(*more));
  }
  return batch;
}

}  // namespace

DatabaseQueue start_database_writer(const std::string& label, Database db, DatabaseQueue queue,
                                    std::optional<WriterIdleEnd> idleEnd) {
  auto writer = std::make_shared<Writer>(label, std::move(db));
  fork_labelled(label, [queue, writer, idleEnd] {
    std::optional<std::chrono::milliseconds> wait;
    if (idleEnd) wait = idleEnd->after;
    for (;;) {
      std::vector<DatabaseWork> batch = next_batch(queue, wait);
      if (batch.empty()) {
        if (idleEnd->closeIdle(writer->database())) {
          end_thread_with_action();
          return;
        }
        wait = std::min(idleEnd->after, kIdleCloseRetry);
        continue;
      }
      if (idleEnd) wait = idleEnd->after;
      if (!writer->run(batch)) return;
    }
  });
  return queue;
}

void close_database(Database& db) {
  struct CloseAtEnd {
    Database& db;
    ~CloseAtEnd() { db = Database(); }
  } close{db};
  sqlite::close(db);
}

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

OneShot<bool> close_through_writer(const DatabaseQueue& writer) {
  return queue_on_its_own(writer, [](Database& db) {
    std::exception_ptr failure;
    try {
      checkpoint_wal(db);
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    close_database(db);
    if (failure) std::rethrow_exception(failure);
  });
}

}  // namespace lanternhop
