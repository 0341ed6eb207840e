// Write-ahead log checkpoints through the shared SQL helpers.
#include "foundation/wal_checkpoint.h"

#include "foundation/database_access.h"
#include "foundation/lanternhop_exception.h"

namespace lanternhop {

void checkpoint_wal(Database& db) {
  // The one row is (busy, log frames, checkpointed frames); busy 1 means the log
  // could not be emptied, so the file alone would still lack rows.
  std::vector<ResultRow> rows = db_query(db, "PRAGMA wal_checkpoint(TRUNCATE);");
  if (!rows.empty() && !rows.front().empty() && rows.front().front().text() != "0")
    throw LanternhopException::Internal("the write-ahead log could not be checkpointed (database busy)");
}

void checkpoint_database_file(const std::string& path) {
  Database db = sqlite::open_existing(path);
  checkpoint_wal(db);
  sqlite::close(db);
}

}  // namespace lanternhop
