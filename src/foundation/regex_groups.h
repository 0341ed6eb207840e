// POSIX extended regular expressions over byte texts: case-sensitive,
// leftmost-longest (for the whole match and each group from the left), a line feed
// an ordinary character ("^" and "$" only at the ends of the whole subject).
#pragma once

#include <string>
#include <vector>

namespace lanternhop {

// The capture groups (1, 2, …; not the whole match) of every non-overlapping
// match, left to right; a group that took no part gives the empty text. An
// invalid pattern raises std::runtime_error (patterns are the program's own fixed
// texts). The subject may hold any bytes: a zero byte neither ends it nor is
// special, except that "." does not match it (as in POSIX). Each valid pattern is
// compiled once and kept for the process's life, so patterns are fixed texts, never
// built from input. Thread-safe.
std::vector<std::vector<std::string>> regex_groups(const std::string& pattern, const std::string& subject);

// True when the pattern matches the whole subject (from its first byte to its
// last). Errors as regex_groups.
bool regex_matches_whole(const std::string& pattern, const std::string& subject);

}  // namespace lanternhop
