// read_file_bytes on POSIX descriptors.
#include "foundation/file_bytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "foundation/text_form.h"

namespace lanternhop {

// Reads a file to its end in chunks of up to 64 KiB, with a missing file reported as nullopt;
// read_file_bytes builds on it and turns that nullopt into an ENOENT error.
std::optional<std::string> read_file_bytes_if_exists(const std::string& path) {
  // The system would read the name only up to its first zero byte: another file.
  if (path.find('\0') != std::string::npos)
    throw std::system_error(EINVAL, std::generic_category(), "open " + show_string(path));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "open " + path);
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal came before any byte was read, so trying again loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "read " + path);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::string read_file_bytes(const std::string& path) {
  std::optional<std::string> bytes = read_file_bytes_if_exists(path);
  if (!bytes) throw std::system_error(ENOENT, std::generic_category(), "open " + path);
  // Dereferencing gives an lvalue, so without the move the whole content would be copied.
  return std::move(*bytes);
}

}  // namespace lanternhop
