// Temporary file, sync, rename; a direct write only when the rename is refused.
// A temporary file is locked (flock) by its writer from creation to rename, which
// tells a stale one from one still being written.
#include "foundation/atomic_file_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <utility>

#include "foundation/console_log.h"
#include "foundation/data_directories.h"
#include "foundation/utf8_text.h"

namespace lanternhop {
namespace {

[[noreturn]] void raise_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void write_all(int fd, const std::string& bytes, const std::string& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_errno("write " + path);
    }
    done += static_cast<std::size_t>(n);
  }
}

constexpr std::string_view kTempPrefix = "temp-file";
constexpr std::string_view kTempSuffix = ".tmp";

bool is_temp_file_name(std::string_view name) {
  if (name.size() <= kTempPrefix.size() + kTempSuffix.size() || !name.starts_with(kTempPrefix) ||
      !name.ends_with(kTempSuffix))
    return false;
  std::string_view number = name.substr(kTempPrefix.size(), name.size() - kTempPrefix.size() - kTempSuffix.size());
  return std::all_of(number.begin(), number.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Owns an open descriptor, the lock on its file and, until released, the file's
// name. The lock lives on a second descriptor so that it outlasts the close.
class TempFile {
 public:
  TempFile(int fd, int lock_fd, std::string path) : fd_(fd), lock_fd_(lock_fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile(TempFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), lock_fd_(std::exchange(other.lock_fd_, -1)), path_(std::move(other.path_)) {
    other.path_.clear();
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    // Unlocked only once gone, so that no clean-up takes it for stale meanwhile.
    if (!path_.empty()) ::unlink(path_.c_str());
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void close_checked() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) raise_errno("close " + path_);
  }
  void release() { path_.clear(); }
  void remove() {
    ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  int fd_;
  int lock_fd_;
  std::string path_;
};

// The new file locked, or nullopt when a clean-up got to it before the lock did
// (and may have removed it): the caller draws another name. On a file system
// without flock the file goes unlocked, and no clean-up removes anything there.
std::optional<TempFile> lock_new_file(int fd, const std::string& path) {
  int lock_fd = ::dup(fd);
  if (lock_fd < 0) {
    int error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    throw std::system_error(error, std::generic_category(), "lock temporary file " + path);
  }
  bool busy = ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  struct stat opened {}, named{};
  if (!busy && ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(opened, named))
    return std::optional<TempFile>(std::in_place, fd, lock_fd, path);
  // The name is no longer ours to remove.
  ::close(fd);
  ::close(lock_fd);
  return std::nullopt;
}

// The number only has to be new in the directory; O_EXCL decides, and a clash just
// draws again.
TempFile create_temp_file(const std::string& directory) {
  static std::atomic<unsigned long> counter{0};
  thread_local std::mt19937_64 random(std::random_device{}());
  for (int attempt = 0;; ++attempt) {
    unsigned long n = (random() % 1000000000UL) + counter.fetch_add(1);
    std::string path = directory + "/" + std::string(kTempPrefix) + std::to_string(n) + std::string(kTempSuffix);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (std::optional<TempFile> temp = lock_new_file(fd, path)) return std::move(*temp);
    } else if (errno != EEXIST) {
      raise_errno("create temporary file in " + directory);
    }
    if (attempt >= 100)
      throw std::system_error(EEXIST, std::generic_category(), "create temporary file in " + directory);
  }
}

// Removes the named file of the open directory when it is a regular file that no
// writer holds locked. The name is checked to still be the locked file, so a file
// made anew under the same name is never the one removed.
void remove_if_stale(int directory_fd, const char* name) {
  int fd = ::openat(directory_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat opened {}, named{};
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::fstatat(directory_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(opened, named))
    ::unlinkat(directory_fd, name, 0);
  ::close(fd);
}

void write_directly(const std::string& target, const std::string& bytes) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) raise_errno("open " + target);
  try {
    write_all(fd, bytes, target);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) raise_errno("close " + target);
}

// Makes the rename itself survive a crash; a directory that cannot be synced still
// holds a complete file, so failure here is not reported.
void sync_directory(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void write_file_atomically(const std::string& target, const std::string& temp_directory, const std::string& text) {
  remove_stale_temp_files(temp_directory);
  TempFile temp = create_temp_file(temp_directory);
  write_all(temp.fd(), text + "\n", temp.path());
  // Without the sync a crash right after the rename could leave an empty target.
  if (::fsync(temp.fd()) != 0) raise_errno("fsync " + temp.path());
  temp.close_checked();

  if (::rename(temp.path().c_str(), target.c_str()) == 0) {
    temp.release();
    sync_directory(temp_directory);
    return;
  }
  std::system_error rename_error(errno, std::generic_category(), "rename " + temp.path() + " to " + target);
  log_warning(std::string("File write error: ") + rename_error.what());
  log_warning("  Performing an unsafe non-atomic write instead...");
  temp.remove();
  write_directly(target, encode_utf8(text) + "\n");
}

void remove_unlocked_files(const std::string& directory, const std::function<bool(std::string_view)>& isTemporary) {
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = ::readdir(listing))
    if (isTemporary(entry->d_name)) remove_if_stale(::dirfd(listing), entry->d_name);
  ::closedir(listing);
}

void remove_stale_temp_files(const std::string& directory) { remove_unlocked_files(directory, is_temp_file_name); }

void remove_stale_temp_files_at_start() {
  remove_stale_temp_files(".");
  remove_stale_temp_files(directory_for_kind("state"));
}

}  // namespace lanternhop
