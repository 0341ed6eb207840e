// Files of the state directory that hold a string map in its text form (the chat
// scripts' per-character chat-<character>.state), and the plain state-file write.
#pragma once

#include <functional>
#include <string>

#include "foundation/request_context.h"

namespace lanternhop {

// "chat-" + character + ".state"; raises InternalError when the character name is
// not safe as part of a file name (empty, leading ".", "/" or NUL).
std::string chat_state_file_name(const std::string& character);

// The map stored in the state file. A missing file prints INFO "State file " +
// name + " does not already exist." and reads as an empty map. Raises
// InternalError for an unsafe name or a text that is no string map, and
// std::system_error when the file cannot be read.
StateSet read_state_file(const std::string& file_name);

// Writes `text` and a line feed to the state file through write_file_atomically;
// readers see the old or the new content. Raises InternalError for an unsafe name.
void write_state_file(const std::string& file_name, const std::string& text);

// Reads the file's map, lets `change` edit it and writes the result back, while
// holding the file's lock, so that changes to one file from several threads of
// this process are applied one after the other. Returns the map written. An error
// of the read or of `change` leaves the file as it was.
StateSet update_state_file(const std::string& file_name, const std::function<void(StateSet&)>& change);

}  // namespace lanternhop
