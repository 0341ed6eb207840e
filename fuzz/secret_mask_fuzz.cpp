// Any bytes as a log line: masking never fails and never shows a known value. A
// value cut for a line and then masked with it shows no known value either, nor
// any part of one that the cut fell inside.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/known_secrets.h"
#include "foundation/log_value_cut.h"
#include "foundation/secret_mask.h"

namespace {

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string kKnown = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  static const bool remembered = (lanternhop::remember_secret_value(kKnown), true);
  (void)remembered;
  const std::string line(reinterpret_cast<const char*>(data), size);
  const std::string masked = lanternhop::mask_secrets(line);
  if (masked.find(kKnown) != std::string::npos) std::abort();
  // Where the line holds the start of the known value only as part of the whole value.
  const std::string start = kKnown.substr(0, 8);
  if (count(line, start) == count(line, kKnown)) {
    const std::string cut = lanternhop::mask_secrets(lanternhop::cut_log_value(line, 64));
    if (cut.find(start) != std::string::npos) std::abort();
  }
  return 0;
}
