// Temporary file, sync, rename; a direct write only when the rename is refused.
#include "foundation/atomic_file_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include "foundation/console_log.h"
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

// Owns an open descriptor and, until released, the file it names.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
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
  std::string path_;
};

// The number only has to be new in the directory; O_EXCL decides, and a clash just
// draws again.
TempFile create_temp_file(const std::string& directory) {
  static std::atomic<unsigned long> counter{0};
  thread_local std::mt19937_64 random(std::random_device{}());
  for (int attempt = 0;; ++attempt) {
    unsigned long n = (random() % 1000000000UL) + counter.fetch_add(1);
    std::string path = directory + "/temp-file" + std::to_string(n) + ".tmp";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile(fd, path);
    if (errno != EEXIST || attempt >= 100) raise_errno("create temporary file in " + directory);
  }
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

}  // namespace lanternhop
