// A database owned by one writer thread, which runs the actions queued for it one
// at a time in arrival order, so the database is never touched by two threads.
#pragma once

#include <string>

#include "foundation/blocking_queue.h"
#include "foundation/request_context.h"
#include "foundation/sqlite_binding.h"

namespace lanternhop {

using DatabaseQueue = BlockingQueue<DatabaseAction>;

// Hands the database to a new thread labelled `label` that runs every action put on
// the returned queue, for the rest of the process. An action that raises prints
// "WARNING: " + label + " exception: " + its text, and the writer goes on with the
// next one. Pushing on the queue never blocks.
DatabaseQueue start_database_writer(const std::string& label, Database db);

}  // namespace lanternhop
