// How console and text-log lines show values that came from outside (a URL, a
// form, a header, anything a web page can make the browser send): at most
// kLogValueLimit bytes of each, then a mark that gives its full length,
// "...[cut: 1048576 bytes]". Every line is bounded the same way as a whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/uri.h"

namespace lanternhop {

inline constexpr std::size_t kLogValueLimit = 4096;
// Lines built of cut values stay below it; it bounds what no value cut reached.
inline constexpr std::size_t kLogLineLimit = 16384;
// Of a longer line, the bytes the bound looks at: its masking sees this far past
// the bound, so that a secret that the kept part begins is masked whole.
inline constexpr std::size_t kLogLineHeadLimit = kLogLineLimit + 256;
// How every mark starts; the masking of secrets ends a value at it.
inline constexpr std::string_view kCutMarkStart = "...[cut: ";

// The text whole when it has at most `limit` bytes, else its first `limit` bytes
// (its secrets masked before it is cut, so no part of one is left) and the mark.
std::string cut_log_value(std::string text, std::size_t limit = kLogValueLimit);

// The URI's written form, cut as above.
std::string logged_uri_text(const Uri& uri);

// A pairs list's text form, [("name","value"),...], cut as above without ever
// being made whole (a form of a million fields stays a few KiB on its way).
std::string logged_pairs_text(const std::vector<std::pair<std::string, std::string>>& pairs);

// What every console and text-log line becomes before it is written: its secrets
// masked and, beyond kLogLineLimit bytes, cut with the mark, which gives the
// length of the line as it was given. The cut never splits the UTF-8 form of a
// character (a script's output is UTF-8). Only the line's first kLogLineHeadLimit
// bytes are looked at.
std::string bounded_log_line(std::string line);
// The same for a line of `length` bytes of which `head` holds the first ones: all
// of them, or at least kLogLineHeadLimit. Of a line given in part, no byte of the
// head's end that may begin a known secret is kept, since the masking did not see
// that secret whole. So a line whose head alone was kept (written in pieces, say)
// is shown exactly as it would be if it were given whole.
std::string bounded_log_line(std::string head, std::size_t length);

}  // namespace lanternhop
