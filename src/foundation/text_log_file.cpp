// Appending text logs written a whole line at a time.
#include "foundation/text_log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "foundation/utf8_text.h"

namespace lanternhop {
std::shared_ptr<TextLogFile> TextLogFile::open_append(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  return std::shared_ptr<TextLogFile>(new TextLogFile(path, fd));
}

TextLogFile::TextLogFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

TextLogFile::~TextLogFile() { ::close(fd_); }

void TextLogFile::write_line(const std::string& text) {
  // No user-space buffer: a line is on its way to the file when this returns, and
  // a failed line leaves nothing behind to be prefixed to the next one.
  std::string line = encode_utf8(text);
  line.push_back('\n');
  std::lock_guard lock(write_lock_);
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), path_.string());
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace lanternhop
