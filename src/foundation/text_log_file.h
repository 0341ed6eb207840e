// An open text log: a file opened for appending, written one whole line at a
// time, each line reaching the file at its line feed.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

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

  const std::filesystem::path& path() const { return path_; }

 private:
  TextLogFile(std::filesystem::path path, int fd);
  std::filesystem::path path_;
  std::mutex write_lock_;
  int fd_;
};

}  // namespace lanternhop
