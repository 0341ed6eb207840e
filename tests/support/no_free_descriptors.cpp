/*
 * Learns the lowest free descriptor number by opening a file and closing it again, then holds the
 * soft limit at that number until the destructor puts the saved one back.
 */
#include "support/no_free_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace lanternhop::testing {

NoFreeDescriptors::NoFreeDescriptors() {
  if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::system_error(errno, std::generic_category(), "getrlimit");
  int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (lowestFree < 0) throw std::system_error(errno, std::generic_category(), "open /dev/null");
  ::close(lowestFree);
  rlimit none = saved_;
  // The limit is one more than the highest number allowed: with 0 to 6 in use the open gives 7,
  // and a limit of 7 leaves no number to hand out.
  none.rlim_cur = static_cast<rlim_t>(lowestFree);
  if (::setrlimit(RLIMIT_NOFILE, &none) != 0) throw std::system_error(errno, std::generic_category(), "setrlimit");
}

NoFreeDescriptors::~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

}  // namespace lanternhop::testing
