// Any bytes as JSON: reading fails cleanly with a message, or the value written
// back is valid JSON whose text is stable from the second writing on (the first
// may turn a fraction lost in the double into a whole number, 1234567.0 then
// 1234567); the document reader agrees with the value reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/json_reader.h"
#include "foundation/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  lanternhop::JsonReadResult any = lanternhop::read_json_value(text);
  lanternhop::JsonReadResult document = lanternhop::read_json_document(text);
  if (any.value.has_value() != any.error.empty() || document.value.has_value() != document.error.empty())
    std::abort();
  if (document.value && !any.value) std::abort();
  if (!any.value) return 0;
  if (document.value.has_value() != (any.value->is_object() || any.value->is_array())) std::abort();
  std::string written = lanternhop::write_json(*any.value);
  lanternhop::JsonReadResult again = lanternhop::read_json_value(written);
  if (!again.value) std::abort();
  std::string rewritten = lanternhop::write_json(*again.value);
  lanternhop::JsonReadResult third = lanternhop::read_json_value(rewritten);
  if (!third.value || lanternhop::write_json(*third.value) != rewritten) std::abort();
  return 0;
}
