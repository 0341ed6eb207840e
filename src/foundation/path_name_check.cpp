// The one rule for names that become part of a file path.
#include "foundation/path_name_check.h"

#include "foundation/lanternhop_exception.h"
#include "foundation/text_form.h"

namespace lanternhop {

bool is_safe_path_name(const std::string& name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

void check_path_name(const std::string& name) {
  if (!is_safe_path_name(name)) throw LanternhopException::Internal("Refused file name " + show_string(name));
}

}  // namespace lanternhop
