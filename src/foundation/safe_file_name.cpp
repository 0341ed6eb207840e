/*
 * A test for names used in paths, and a guard that throws when it fails.
 */
#include "foundation/safe_file_name.h"

#include "foundation/lanternhop_exception.h"
#include "foundation/text_form.h"

namespace lanternhop {

bool is_safe_file_name(std::string_view name) {
  // The leading-dot rule covers "." and ".."; a NUL would end a C path early.
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

void require_safe_file_name(const std::string& name) {
  if (!is_safe_file_name(name)) throw LanternhopException::Internal("Unsafe file name: " + show_string(name));
}

}  // namespace lanternhop
