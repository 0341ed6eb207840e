// The server's table of open page-load databases: one writer thread per database
// file, made on the file's first use and kept while the file is in use. Each open
// database costs a thread and a few descriptors, and every character seen since the
// start has one: a database unused for a while is closed with its writer, and so is
// the one unused longest when too many are open; either is opened again by its next
// row.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "foundation/request_context.h"

namespace lanternhop {

// What a session's page-load logger calls: (database file name, action on it).
using PageLoadDatabaseFn = std::function<void(const std::string& fileName, DatabaseAction action)>;

// A character played now and then keeps its database open between its pages.
inline constexpr std::chrono::milliseconds kPageLoadDatabaseIdleLimit{120000};
// Far above the characters one player plays at once.
inline constexpr std::size_t kMaxOpenPageLoadDatabases = 32;

struct PageLoadDatabaseLimits {
  std::chrono::milliseconds idleLimit = kPageLoadDatabaseIdleLimit;
  std::size_t maxOpen = kMaxOpenPageLoadDatabases;
};

// The bound for a process allowed `openFiles` descriptors: one database (a few
// descriptors each) per 32 of them, at most kMaxOpenPageLoadDatabases, at least one.
std::size_t open_database_bound_for(std::size_t openFiles);

// Copies share the table. Thread-safe.
class OpenPageLoadDatabases {
 public:
  explicit OpenPageLoadDatabases(PageLoadDatabaseLimits limits = {});
  struct Table;  // known to the functions below only

 private:
  std::shared_ptr<Table> table_;
  friend void log_database_action(const OpenPageLoadDatabases&, const std::string&, DatabaseAction);
  friend bool fold_in_page_load_database(const OpenPageLoadDatabases&, const std::string&);
  friend std::unique_ptr<LogDatabaseHold> hold_page_load_database(const OpenPageLoadDatabases&, const std::string&);
  friend bool close_all_page_load_databases(const OpenPageLoadDatabases&, std::chrono::steady_clock::time_point);
};

// Queues the action for the writer of the named database in the directory of kind
// "sqlite3 log" and returns. A name not open prints "DB: Opening log database: " +
// name, opens the file, creates table `pageloads` and starts its writer
// "lhn:dblogchan", all under the table's lock; an error there reaches the caller
// and the next use tries again. When that makes more open than `maxOpen`, the one
// unused longest is closed first, its queued actions run, with the line "DB:
// Closing log database: " + its name + " (" + maxOpen + " are open)". A writer
// whose queue has stayed empty for `idleLimit` closes its database and ends, with
// the line "DB: Closed idle log database: " + name. A name that is not a safe file
// name raises InternalError and opens nothing. A failing action prints its WARNING
// line in the writer, which goes on with the next action. While the name is held
// for archiving the action waits with the others for the hold to end.
void log_database_action(const OpenPageLoadDatabases& databases, const std::string& fileName, DatabaseAction action);

// For the program's stop: from now on no database is opened (an action for a name
// not open raises InternalError), and every open one is closed through its writer
// after the rows queued before it, its write-ahead log folded in, so no -wal file
// is left. Waits until `deadline`; true when all closed. One that failed or did
// not close in time prints a WARNING line. A held one is left to its holder.
bool close_all_page_load_databases(const OpenPageLoadDatabases& databases,
                                   std::chrono::steady_clock::time_point deadline);

// The table's log_database_action as the function sessions are given.
PageLoadDatabaseFn page_load_database_function(const OpenPageLoadDatabases& databases);

// Folds the named database's write-ahead log into its file. When this process has
// it open, "PRAGMA wal_checkpoint(TRUNCATE);" is queued on its writer and waited
// for, and the result is true. Otherwise the existing file is opened, checkpointed
// and closed directly, under the table's lock so that no writer opens it meanwhile,
// and the result is false (so too while the name is held, its file closed). An
// unsafe name, a missing file or a checkpoint that cannot finish raises.
bool fold_in_page_load_database(const OpenPageLoadDatabases& databases, const std::string& fileName);

// fold_in_page_load_database bound to the table, for GlobalRefStuff.
FoldInFn fold_in_function(const OpenPageLoadDatabases& databases);

// Holds the named database for archiving. When this process has it open, its writer
// writes the actions queued before, folds the write-ahead log in, closes the file
// and ends, and the table forgets it; otherwise the existing file is folded in
// directly. Until the hold is dropped, actions for the name wait in the table; then
// they go to the file opened anew (created when the archiving removed it), and
// with none waiting the name is simply forgotten. An unsafe name, a name already
// held, a missing file or a fold-in that fails raises, and nothing stays held.
std::unique_ptr<LogDatabaseHold> hold_page_load_database(const OpenPageLoadDatabases& databases,
                                                         const std::string& fileName);

// hold_page_load_database bound to the table, for GlobalRefStuff.
HoldLogDatabaseFn hold_function(const OpenPageLoadDatabases& databases);

}  // namespace lanternhop
