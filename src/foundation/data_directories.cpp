// Directory kinds map to fixed subdirectories; paths are byte strings handed to
// the file system unchanged.
#include "foundation/data_directories.h"

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "foundation/environment.h"
#include "foundation/lanternhop_exception.h"

namespace lanternhop {
namespace {

// Builds paths in layers: path_for_kind appends a file name to the result of directory_for_kind,
// which looks the kind up in this table and appends the subdirectory to the base from
// data_directory. Each layer joins by plain concatenation, so every entry here must keep its
// closing slash. The environment is read again on each call, and no state is kept between calls.
constexpr std::array<std::pair<const char*, const char*>, 5> kSubdirectories = {{
    {"detailed log", "logs/detailed/"},
    {"log", "logs/"},
    {"sqlite3 chatlog", "logs/chat/"},
    {"sqlite3 log", "logs/raw/"},
    {"state", "state/"},
}};

}  // namespace

std::string data_directory() {
  std::string base;
  if (auto configured = lookup_env("LANTERNHOP_DIRECTORY")) {
    base = *configured;
  } else if (auto home = lookup_env("HOME")) {
    base = *home + "/.lanternhop";
  } else {
    throw std::system_error(ENOENT, std::generic_category(), "HOME: no environment variable");
  }
  // An empty base becomes "/", "/data" becomes "/data/", and "/data/" stays as it is. The empty
  // test comes first because back() on an empty string is undefined.
  if (base.empty() || base.back() != '/') base += '/';
  return base;
}

std::string directory_for_kind(const std::string& kind) {
  std::string base = data_directory();
  const char* subdirectory = nullptr;
  for (const auto& [name, path] : kSubdirectories) {
    if (kind == name) {
      subdirectory = path;
      break;
    }
  }
  if (subdirectory == nullptr) throw LanternhopException::Internal("Invalid directory path type: " + kind);
  std::string directory = base + subdirectory;
  // Existing directories, also ones another thread has just made, are no error.
  std::filesystem::create_directories(directory);
  return directory;
}

std::string path_for_kind(const std::string& kind, const std::string& file_name) {
  return directory_for_kind(kind) + file_name;
}

}  // namespace lanternhop
