// Header names and header lines of the HTTP/1.x message model: the standard names
// with their canonical spelling, lookups by name, and the header-line parser that
// requests, responses and chunk trailers share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game/http_message.h"

namespace lanternhop {

// The canonical spelling of a standard header name matched without regard to case
// ("content-length" gives "Content-Length"); any other name unchanged.
std::string canonical_header_name(const std::string& name);

// The value of the first header with this name (standard names match in any case,
// custom names exactly), or nullopt.
std::optional<std::string> find_header(const HttpHeaders& headers, const std::string& name);

// Header lines as read (line ends included): a line starting with a space or a tab
// continues the previous one; tabs, CRs and LFs become spaces; a line without a
// colon is skipped; names become canonical and values are trimmed.
HttpHeaders parse_header_lines(const std::vector<std::string>& lines);

// parse_header_lines one line at a time, so that a reader need not keep the lines:
// besides the headers it holds only the line that a continuation may still extend.
class HeaderLineParser {
 public:
  void add(std::string_view line);
  // The headers of every line added; the parser starts empty again.
  HttpHeaders finish();

 private:
  void flush_pending();

  std::string pending_;
  HttpHeaders headers_;
};

// White space as the wire texts count it: space, \t, \n, \v, \f, \r.
bool is_http_space(char c);
std::string trim_http_space(const std::string& text);
// The text split at runs of white space, empty words dropped.
std::vector<std::string> split_words(const std::string& text);

// The custom header that carries a version other than HTTP/1.1 in front of the
// header list; it is never written as a header.
inline constexpr const char* kVersionHeader = "X-HTTP-Version";

}  // namespace lanternhop
