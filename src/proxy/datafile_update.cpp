// The data-file update: stamps decide, downloads run one after another, the
// conversion run turns them into the files the scripts read.
#include "proxy/datafile_update.h"

#include <chrono>
#include <exception>
#include <optional>

#include "foundation/atomic_file_write.h"
#include "foundation/console_log.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/outside_addresses.h"
#include "foundation/program_version.h"
#include "foundation/regex_groups.h"
#include "game/game_requests.h"
#include "proxy/datafile_stamps.h"

namespace lanternhop {
namespace {

constexpr const char* kRepositoryFiles[] = {
    "adventures.txt", "classskills.txt", "concoctions.txt", "combats.txt",   "encounters.txt",    "equipment.txt",
    "familiars.txt",  "foldgroups.txt",  "fullness.txt",    "inebriety.txt", "items.txt",         "modifiers.txt",
    "monsters.txt",   "npcstores.txt",   "outfits.txt",     "spleenhit.txt", "statuseffects.txt", "zapgroups.txt",
};

// The first argument is the file name when no address could be built, and the address when the
// download itself failed.
void debug_failed_download(const std::string& what, const std::exception& error) {
  log_debug("exception downloading datafile: " + what + ": " + error_text(error));
}

// The address comes from a setting; an unset one fails this file alone.
void download_from(const std::string& fileName, const std::function<std::string()>& address) {
  // Only building the address needs the guard here, as download_datafile catches its own errors.
  std::string url;
  try {
    url = address();
  } catch (const std::exception& error) {
    debug_failed_download(fileName, error);
    return;
  }
  download_datafile(url);
}

// A stamp from another program version is never current, however young, so a version change leads
// to a fresh update. The presence test has to come first, since the others read the stamp.
bool is_current(const std::optional<Stamp>& stamp, Time now, std::int64_t maxAgeSeconds) {
  return stamp && stamp->versionText == program_version_text() && age_below(stamp_age(*stamp, now), maxAgeSeconds);
}

}  // namespace

void update_datafiles_now(const DatafileConversionFn& runConversion) {
  update_datafiles(std::chrono::system_clock::now(), runConversion);
}

void update_datafiles(Time now, const DatafileConversionFn& runConversion) {
  std::optional<Stamp> lastUpdate = read_stamp_file(kLastUpdateStampPath);
  if (is_current(lastUpdate, now, kUpdateMaxAgeSeconds)) return;
  // Holds back retries after a failure: with an update 25 hours old and an attempt one hour old
  // nothing runs, and from two hours on a new attempt starts.
  if (is_current(read_stamp_file(kLastAttemptStampPath), now, kAttemptMaxAgeSeconds)) return;

  if (lastUpdate)
    log_info("Updating data files... [" + age_text(stamp_age(*lastUpdate, now)) + " old]");
  else
    log_info("Updating data files...");
  // One text serves both stamps, so the age of an update counts from its start, not from the end
  // of the downloads.
  const std::string stamp = stamp_text(program_version_text(), now);
  // Written before the downloads, so a run that fails or is cut off still counts as an attempt.
  write_stamp_file(kLastAttemptStampPath, stamp);
  try {
    // Failed downloads are reported inside and do not reach the catch below, so the conversion
    // then works with the older copies.
    download_all_datafiles();
    log_plain("  Parsing data files.");
    runConversion();
    // Has to follow the conversion: stamped earlier, an interrupted run would pass for a finished
    // update.
    write_stamp_file(kLastUpdateStampPath, stamp);
    log_plain("  Data files updated.");
  } catch (const std::exception& error) {
    log_warning("Failed to update data files: " + error_text(error));
    // This text does not parse as a stamp, so the next run sees no last update and only the
    // attempt stamp delays it.
    write_stamp_file(kLastUpdateStampPath, "failed");
  }
}

void download_all_datafiles() {
  download_repository_datafiles();
  download_other_datafiles();
}

void download_repository_datafiles() {
  // The address is built inside the callback, so an unset setting costs a DEBUG line per file
  // instead of ending the loop.
  for (const char* name : kRepositoryFiles) download_from(name, [name] { return datafile_repository_url(name); });
}

void download_other_datafiles() {
  download_from("faxbot.xml", [] { return faxbot_url("/faxbot/faxbot.xml"); });
  download_from("mallprices.json", [] { return author_service_url("/dor/mallprices.json"); });
  download_from("consumable-advgain.json", [] { return author_service_url("/dor/consumable-advgain.json"); });
}

void download_datafile(const std::string& url) {
  try {
    FetchedPage reply = http_get_url_page(url);
    // An error page or an empty reply in place of a good table would empty what
    // the scripts read.
    if (reply.pageStatus != 200)
      throw LanternhopException::Network("HTTP status " + std::to_string(reply.pageStatus));
    if (reply.pageBody.empty()) throw LanternhopException::Network("empty reply");
    // The greedy start runs to the last slash, so "/dor/mallprices.json" gives "mallprices.json".
    // An address ending in a slash matches nothing and raises below.
    std::vector<std::vector<std::string>> name = regex_groups(".*/([^/]+)$", url);
    if (name.size() != 1 || name[0].size() != 1)
      throw LanternhopException::Internal("no file name at the end of " + url);
    // Reached only after the status, body and name have passed, so an earlier failure leaves the
    // stored copy untouched.
    write_file_atomically("cache/files/" + name[0][0], ".", reply.pageBody);
  } catch (const std::exception& error) {
    debug_failed_download(url, error);
  }
}

}  // namespace lanternhop
