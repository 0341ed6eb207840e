// Finding a program the way a shell would, without a shell: the directories of
// PATH in order.
#pragma once

#include <optional>
#include <string>

namespace lanternhop {

// The path of the first executable file named `program` in the directories of
// PATH (an empty entry is the working directory; unset PATH means
// "/usr/local/bin:/usr/bin:/bin"); nullopt when there is none. PATH is read anew
// on every call.
std::optional<std::string> find_program_on_path(const std::string& program);

}  // namespace lanternhop
