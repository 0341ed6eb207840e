// An open text log: a file opened for appending, written one whole line at a
// time, each line reaching the file at its line feed; and batches of lines for
// several logs, written with one write per log.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lanternhop {

struct TextLogFile {
 public:
  // Opens (creating when missing, keeping what is there) for appending; raises
  // std::system_error naming the path when the file cannot be opened.
  static std::shared_ptr<TextLogFile> open_append(const std::filesystem::path& path);

  ~TextLogFile();
  TextLogFile(const TextLogFile&) = delete;
  TextLogFile& operator=(const TextLogFile&) = delete;

  // Appends the text and a line feed in one write, unbuffered. Characters above
  // 127 are written in UTF-8. Thread-safe: lines never mix. Raises
  // std::system_error naming the path when the write fails; later lines are
  // written as usual.
  void write_line(const std::string& text);

  // Appends `bytes` (whole lines, already in UTF-8, each ending in a line feed)
  // unbuffered, in one write unless the system takes less. Returns how many bytes
  // reached the file: all of them, or when a write failed those before it, with the
  // failure (std::system_error naming the path) in `error`. Thread-safe as write_line.
  std::size_t append_lines(std::string_view bytes, std::exception_ptr& error);

  const std::filesystem::path& path() const { return path_; }

 private:
  TextLogFile(std::filesystem::path path, int fd);
  std::filesystem::path path_;
  std::mutex write_lock_;
  int fd_;
};

// Lines gathered for any number of text logs, then written with one write per log,
// each log's lines in the order they were added. Belongs to one thread at a time.
class LineBatch {
 public:
  // Adds the text in UTF-8 and a line feed to what goes to `file` (not null).
  void add(const std::shared_ptr<TextLogFile>& file, std::string_view text);

  bool empty() const { return pending_.empty(); }

  // Writes what was added and empties the batch. `failed` is called once for each
  // line that did not reach its file whole, with the error of its log's write;
  // the other logs are written all the same.
  void write(const std::function<void(std::exception_ptr)>& failed);

 private:
  struct Pending {
    std::shared_ptr<TextLogFile> file;
    std::string bytes;
    std::vector<std::size_t> line_ends;
  };
  std::vector<Pending> pending_;  // a few logs: searched in order
};

}  // namespace lanternhop
