// Appending text logs written a whole line at a time.
#include "foundation/text_log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "foundation/utf8_text.h"

namespace lanternhop {
// O_APPEND has the system place each write at the file's current end, so another writer's lines
// are added to, not overwritten. O_CLOEXEC keeps the descriptor out of programs this process
// executes.
std::shared_ptr<TextLogFile> TextLogFile::open_append(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<TextLogFile>(new TextLogFile(path, fd));
}

TextLogFile::TextLogFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

TextLogFile::~TextLogFile() { ::close(fd_); }

void TextLogFile::write_line(const std::string& text) {
  // No user-space buffer: a line is on its way to the file when this returns, and
  // a failed line leaves nothing behind to be prefixed to the next one.
  std::string line;
  append_utf8(line, text);
  line.push_back('\n');
  std::exception_ptr error;
  append_lines(line, error);
  if (error) std::rethrow_exception(error);
}

std::size_t TextLogFile::append_lines(std::string_view bytes, std::exception_ptr& error) {
  // Held for the whole loop: if the system takes only part of a line, no other thread's line can
  // land before the rest.
  std::lock_guard lock(write_lock_);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // The call was interrupted before it took a byte, so done still holds and the same range is
      // tried again.
      if (errno == EINTR) continue;
      error = std::make_exception_ptr(std::system_error(errno, std::generic_category(), path_.string()));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void LineBatch::add(const std::shared_ptr<TextLogFile>& file, std::string_view text) {
  // Logs are matched by object, not by path: one file opened twice gets two entries.
  auto found = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.file == file; });
  if (found == pending_.end()) found = pending_.insert(pending_.end(), Pending{file, {}, {}});
  append_utf8(found->bytes, text);
  found->bytes.push_back('\n');
  // The end counts the line feed: adding "ab" and then "c" gives the ends 3 and 5.
  found->line_ends.push_back(found->bytes.size());
}

void LineBatch::write(const std::function<void(std::exception_ptr)>& failed) {
  std::vector<Pending> writing;
  // Emptied before writing, so a line that failed() adds to this batch waits for the next write.
  writing.swap(pending_);
  for (Pending& log : writing) {
    std::exception_ptr error;
    std::size_t written = log.file->append_lines(log.bytes, error);
    if (!error) continue;
    // With ends 3 and 5 and 4 bytes written, only the second line is reported; with 3 written the
    // first is still whole.
    for (std::size_t end : log.line_ends)
      if (end > written) failed(error);
  }
}

}  // namespace lanternhop
