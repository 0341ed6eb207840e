// Linux stand-in for running inside an application bundle: the executable's
// directory is found through /proc/self/exe.
#include "foundation/resources_directory.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <system_error>

namespace lanternhop {

std::string resources_directory() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::system_error(ec, "find the executable's path");
  return exe.parent_path().string() + "/../Resources";
}

void enter_resources_directory() {
  std::signal(SIGPIPE, SIG_IGN);
  std::string directory = resources_directory();
  if (::chdir(directory.c_str()) != 0)
    throw std::system_error(errno, std::generic_category(), "change directory to " + directory);
}

}  // namespace lanternhop
