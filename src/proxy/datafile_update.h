// Keeping the game-data files current: the 21 downloads into cache/files/, the
// conversion run over them, and the two stamps that make a full update happen at
// most about once a day and be attempted at most once every two hours. Paths are
// relative to the working directory. Relies on the outside-address settings and
// on the conversion run the caller passes in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/request_context.h"

namespace lanternhop {

inline constexpr const char* kLastUpdateStampPath = "cache/data/last_update";
inline constexpr const char* kLastAttemptStampPath = "cache/data/last_attempt";
inline constexpr std::int64_t kUpdateMaxAgeSeconds = 60 * 60 * 24;
inline constexpr std::int64_t kAttemptMaxAgeSeconds = 60 * 120;

// The data-file conversion run: raises on failure.
using DatafileConversionFn = std::function<void()>;

// update_datafiles with the current time. What the update threads run.
void update_datafiles_now(const DatafileConversionFn& runConversion);

// When last_update is not current and last_attempt allows an attempt: prints the
// INFO line, stamps last_attempt with `now`, downloads every data file, runs the
// conversion and stamps last_update with the same `now`. Any error of those last
// steps prints "WARNING: Failed to update data files: " + its text and leaves
// "failed" in last_update. Errors reading a stamp, writing last_attempt or writing
// "failed" are raised.
void update_datafiles(Time now, const DatafileConversionFn& runConversion);

// download_repository_datafiles, then download_other_datafiles.
void download_all_datafiles();

// The 18 files of the data-file repository, in list order.
void download_repository_datafiles();

// The fax bot's list, then the author's item-price and consumable lists. A source
// whose setting is unset gives its file the failed-download DEBUG line.
void download_other_datafiles();

// Stores the body of a GET of `url` that answers 200 with a body as
// cache/files/<last component of the URL> (with the line feed that atomic writes
// add). Never raises: a failure, any other status or an empty body among them,
// leaves the older copy (or none) and prints "DEBUG: exception downloading
// datafile: " + url + ": " + text, for a status "Network error: HTTP status " + the
// status, for an empty body "Network error: empty reply".
void download_datafile(const std::string& url);

}  // namespace lanternhop
