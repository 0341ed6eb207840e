// Compressing the page-load databases of a character's past ascensions into bzip2
// archives beside them (<character>-<k>.ascension-log.sqlite3.bz2). An archive is
// written under a temporary name, synced, checked by decompressing it, and only
// then given its final name; the database is removed only after that, so a stop at
// any point leaves the database or its checked archive, never neither.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/request_context.h"
#include "proxy/throttled_read.h"

namespace lanternhop {

inline constexpr std::size_t kCompressedPieceBytes = 16376;
// How the temporary name of an archive ends.
inline constexpr std::string_view kArchiveTempSuffix = ".ascension-log.sqlite3.bz2.tmp";
inline constexpr std::size_t kArchiveReadPieceBytes = 32760;

// The points of one ascension's compression after which `stepDone` is told.
enum class ArchiveStep { FoldedIn, Compressed, Written, Checked, Renamed, Removed };

struct CompressionSupport {
  // Holds a database of the server's table of open page-load databases while it is
  // archived; empty: fold each database in directly.
  HoldLogDatabaseFn hold;
  PauseFn pause = sleep_pause;
  // Told after each step; an error raised here ends the procedure as any other.
  std::function<void(ArchiveStep)> stepDone;
};

// "<character>-<ascension>.ascension-log.sqlite3".
std::string ascension_log_file_name(const std::string& character, std::int64_t ascension);

// Folds the write-ahead log of the log database `fileName` into its file: through
// `foldIn` when given, else by opening the existing file in the directory of kind
// "sqlite3 log" directly. Errors are raised.
void fold_in_log_database(const FoldInFn& foldIn, const std::string& fileName);

// Handles ascensions 1 to current - 1 in order: a missing database is skipped
// silently; one beside an existing archive gets "Error: " + quoted archive path +
// " already exists." and is left alone; one whose write-ahead log cannot be folded
// in gets an ERROR line and is left alone. Each database is held from its fold-in
// until it is removed (and the directory synced) or left, so no row reaches it
// meanwhile; rows that came are written after that. Otherwise prints "INFO: compressing",
// "INFO: compressed" and "INFO: compression ok, removing file" + the path, pacing
// the compressor's output (16 376-byte pieces) and the archive's read-back (32 760)
// with a pause after each piece. A check that fails prints "ERROR: compressed file
// is different from the original." and keeps the database, with no archive. Any
// other error ends the procedure, raised to the caller. Passes in one process run
// one at a time. An unsafe character name raises InternalError before any file is
// looked at.
void compress_old_ascension_logs(const std::string& character, std::int64_t currentAscension,
                                 const CompressionSupport& support = {});

// For start-up: removes the temporary archives in the directory of kind "sqlite3
// log" that no compression holds, left by a pass that was killed.
void remove_stale_archive_files();

}  // namespace lanternhop
