// Any bytes as a URI reference: parsing either fails cleanly or the parts print
// back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/uri.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    lanternhop::Uri uri = lanternhop::parse_uri_ref(text);
    if (lanternhop::uri_to_string(uri) != text) std::abort();
    lanternhop::Uri base = lanternhop::parse_uri_ref("http://www.example.com/a/b.php?x=1");
    (void)lanternhop::resolve_uri(uri, base);
  } catch (const lanternhop::UriParseError&) {
  }
  return 0;
}
