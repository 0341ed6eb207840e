// Ascension-log compression: hold and fold in, compress with pauses, write and sync
// under a temporary name, check, rename, sync the directory, remove the database,
// sync the directory again.
#include "proxy/log_archive_compression.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "foundation/atomic_file_write.h"
#include "foundation/console_log.h"
#include "foundation/data_directories.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/safe_file_name.h"
#include "foundation/text_form.h"
#include "foundation/wal_checkpoint.h"
#include "proxy/bzip2_pieces.h"

namespace lanternhop {
namespace {

// Two logins in quick succession must not run two passes over the same files.
std::mutex compressionPassLock;

[[noreturn]] void raise_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The archive under its temporary name: removed when dropped unless renamed. Held
// locked from its creation on, so that a start-up clean-up takes only the
// temporary files of passes that were killed.
class TemporaryArchive {
 public:
  explicit TemporaryArchive(std::string path) : path_(std::move(path)) {}
  ~TemporaryArchive() {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (fd_ >= 0) ::close(fd_);
  }
  TemporaryArchive(const TemporaryArchive&) = delete;
  TemporaryArchive& operator=(const TemporaryArchive&) = delete;

  const std::string& path() const { return path_; }

  // Creates (or truncates) the file, writes the bytes and syncs it; the file stays
  // open, and locked, until renamed or dropped.
  void write_synced(const std::string& bytes) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) raise_errno("create " + path_);
    if (::flock(fd_, LOCK_EX) != 0) raise_errno("lock " + path_);
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) raise_errno("write " + path_);
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd_) != 0) raise_errno("sync " + path_);
  }

  void rename_to(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) raise_errno("rename " + path_ + " to " + target);
    path_.clear();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Makes a rename or removal in the directory survive a crash.
void sync_directory(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) raise_errno("open " + directory);
  int rc = ::fsync(fd);
  int error = errno;
  ::close(fd);
  if (rc != 0) throw std::system_error(error, std::generic_category(), "sync " + directory);
}

void tell(const CompressionSupport& support, ArchiveStep step) {
  if (support.stepDone) support.stepDone(step);
}

void compress_one(const std::string& character, std::int64_t ascension, const CompressionSupport& support) {
  const std::string fileName = ascension_log_file_name(character, ascension);
  const std::string database = path_for_kind("sqlite3 log", fileName);
  if (!std::filesystem::exists(database)) return;
  const std::string archive = database + ".bz2";
  if (std::filesystem::exists(archive)) {
    log_plain("Error: " + show_string(archive) + " already exists.");
    return;
  }
  std::unique_ptr<LogDatabaseHold> hold;
  try {
    if (support.hold)
      hold = support.hold(fileName);
    else
      fold_in_log_database({}, fileName);
  } catch (const std::exception& error) {
    log_plain("ERROR: cannot fold the write-ahead log into " + database + ", leaving it alone: " + error_text(error));
    return;
  }
  tell(support, ArchiveStep::FoldedIn);

  log_plain("INFO: compressing " + database);
  std::string compressed = read_throttled(bzip2_compressed_pieces(database, kCompressedPieceBytes), support.pause);
  tell(support, ArchiveStep::Compressed);

  TemporaryArchive temporary(archive + ".tmp");
  temporary.write_synced(compressed);
  compressed.clear();
  tell(support, ArchiveStep::Written);
  log_plain("INFO: compressed " + database);

  std::string readBack = read_throttled(file_pieces(temporary.path(), kArchiveReadPieceBytes), support.pause);
  if (!bzip2_matches_file(readBack, database)) {
    log_plain("ERROR: compressed file is different from the original.");
    return;
  }
  tell(support, ArchiveStep::Checked);

  temporary.rename_to(archive);
  sync_directory(directory_for_kind("sqlite3 log"));
  tell(support, ArchiveStep::Renamed);

  log_plain("INFO: compression ok, removing file " + database);
  if (::unlink(database.c_str()) != 0) raise_errno("remove " + database);
  sync_directory(directory_for_kind("sqlite3 log"));
  tell(support, ArchiveStep::Removed);
}

}  // namespace

std::string ascension_log_file_name(const std::string& character, std::int64_t ascension) {
  return character + "-" + std::to_string(ascension) + ".ascension-log.sqlite3";
}

void fold_in_log_database(const FoldInFn& foldIn, const std::string& fileName) {
  if (foldIn)
    foldIn(fileName);
  else
    checkpoint_database_file(path_for_kind("sqlite3 log", fileName));
}

void remove_stale_archive_files() {
  remove_unlocked_files(directory_for_kind("sqlite3 log"),
                        [](std::string_view name) { return name.ends_with(kArchiveTempSuffix); });
}

void compress_old_ascension_logs(const std::string& character, std::int64_t currentAscension,
                                 const CompressionSupport& support) {
  if (currentAscension <= 1) return;
  require_safe_file_name(character);
  std::lock_guard pass(compressionPassLock);
  for (std::int64_t ascension = 1; ascension < currentAscension; ++ascension)
    compress_one(character, ascension, support);
}

}  // namespace lanternhop
