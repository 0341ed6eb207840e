// A fresh directory under the system temp dir, removed with everything in it when
// the object goes away.
#pragma once

#include <filesystem>
#include <string>

namespace lanternhop::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the object's lifetime, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);  // nullptr unsets
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_value_ = false;
  std::string old_value_;
};

// Makes `path` the process's working directory for the object's lifetime, then
// goes back to the one before (for code whose paths are relative to it). Only for
// tests that start no threads of their own.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::filesystem::path& path);
  ~ScopedWorkingDirectory();
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

// The file's bytes; empty when it cannot be opened.
std::string read_file(const std::filesystem::path& path);

// Makes the file hold exactly `bytes`.
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace lanternhop::testing
