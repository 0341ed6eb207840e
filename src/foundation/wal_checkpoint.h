// Folding a database's write-ahead log into the database file, so that the file
// alone holds every committed row and can be copied or compressed as it stands.
#pragma once

#include <string>

#include "foundation/sqlite_binding.h"

namespace lanternhop {

// Runs "PRAGMA wal_checkpoint(TRUNCATE);" on the connection. Raises InternalError
// when the checkpoint could not finish (another connection in the way); a database
// that is not in WAL mode passes unchanged.
void checkpoint_wal(Database& db);

// Opens the existing file with no PRAGMA (a missing file raises and is not
// created), checkpoints it and closes it. Errors of the binding are raised.
void checkpoint_database_file(const std::string& path);

}  // namespace lanternhop
