// The text form of a value: how quoted texts, integers, pairs, lists, optional
// values and maps are printed, and read back.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lanternhop {

// A text in double quotes with the escapes of the text form (\", \\, \a … \r,
// \NUL … \US with \& after \SO before H, \DEL, decimal escapes above 127 with \&
// before a following digit).
std::string show_string(const std::string& text);

// A list of text pairs: [("action","use"),("which","3")], no blanks.
std::string show_pairs_list(const std::vector<std::pair<std::string, std::string>>& pairs);

// An optional pairs list: Nothing, or "Just " and the pairs list (Just [] when empty).
std::string show_param_list(const std::optional<std::vector<std::pair<std::string, std::string>>>& params);

}  // namespace lanternhop
