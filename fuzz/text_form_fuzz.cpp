// Any bytes as text forms of the types the program reads: reading never fails
// other than by giving nothing, and what it gives prints to a text that reads back
// to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/text_form.h"

namespace {

template <class T>
void round_trip(const std::string& text) {
  std::optional<T> value = lanternhop::read_maybe<T>(text);
  if (!value) return;
  std::optional<T> again = lanternhop::read_maybe<T>(lanternhop::text_form(*value));
  if (!again || !(*again == *value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using StringMap = std::map<std::string, std::string>;
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  std::string text(reinterpret_cast<const char*>(data), size);
  round_trip<std::int64_t>(text);
  round_trip<std::string>(text);
  round_trip<StringMap>(text);
  round_trip<std::optional<Pairs>>(text);
  round_trip<std::vector<Pairs>>(text);
  round_trip<std::vector<std::pair<std::string, std::vector<std::int64_t>>>>(text);
  round_trip<std::tuple<StringMap, StringMap, StringMap>>(text);
  round_trip<std::pair<std::int64_t, std::optional<std::optional<std::int64_t>>>>(text);
  return 0;
}
