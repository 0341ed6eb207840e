// Any bytes as the head of a browser request: parsing gives a request head or a
// connection failure value, never a crash or an escaping exception.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "game/browser_http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    std::size_t end = lf == std::string::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  (void)lanternhop::parseRequestHead(lines);
  return 0;
}
