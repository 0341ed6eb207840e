/*
 * Tries the PATH directories from left to right and returns the first candidate that access
 * reports as executable, so earlier entries win.
 */
#include "foundation/program_search.h"

#include <unistd.h>

#include <string_view>

#include "foundation/environment.h"

namespace lanternhop {

std::optional<std::string> find_program_on_path(const std::string& program) {
  std::string path = lookup_env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    // "/bin::/opt" gives "/bin", an empty entry that becomes ".", and "/opt"; the last has no
    // colon after it, so npos takes the rest of the text.
    std::string_view directory = std::string_view(path).substr(start, end == std::string::npos ? end : end - start);
    // Built without assigning a short literal, which trips a false GCC 12 -Wrestrict.
    std::string candidate(directory.empty() ? std::string_view(".") : directory);
    candidate += '/';
    candidate += program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

}  // namespace lanternhop
