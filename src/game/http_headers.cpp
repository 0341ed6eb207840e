/*
 * Turns raw header lines into name and value pairs and looks headers up by name. Both sides rest
 * on one table of standard names: parsing stores the table's spelling, and find_header ignores
 * case only for names in the table. HeaderLineParser holds a line back until the next one shows
 * whether it is continued, so finish must be called to get the last header.
 */
#include "game/http_headers.h"

#include <array>
#include <string_view>

#include "foundation/ascii_case.h"

namespace lanternhop {
namespace {

// The message model's standard names, in their canonical spelling.
constexpr std::array<const char*, 51> kStandardHeaderNames = {
    "Cache-Control",     "Connection",         "Date",
    "Pragma",            "Transfer-Encoding",  "Upgrade",
    "Via",               "Accept",             "Accept-Charset",
    "Accept-Encoding",   "Accept-Language",    "Authorization",
    "Cookie",            "Expect",             "From",
    "Host",              "If-Modified-Since",  "If-Match",
    "If-None-Match",     "If-Range",           "If-Unmodified-Since",
    "Max-Forwards",      "Proxy-Authorization", "Range",
    "Referer",           "User-Agent",         "Age",
    "Location",          "Proxy-Authenticate", "Public",
    "Retry-After",       "Server",             "Set-Cookie",
    "TE",                "Trailer",            "Vary",
    "Warning",           "WWW-Authenticate",   "Allow",
    "Content-Base",      "Content-Encoding",   "Content-Language",
    "Content-Length",    "Content-Location",   "Content-MD5",
    "Content-Range",     "Content-Type",       "ETag",
    "Expires",           "Last-Modified",      "Content-Transfer-Encoding",
};

// Header names are ASCII tokens: no locale decides their case.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The result points into the constant table, so it stays valid; null means a custom name, whose
// case then matters.
const char* standard_spelling(std::string_view name) {
  for (const char* standard : kStandardHeaderNames)
    if (equal_ignoring_case(name, standard)) return standard;
  return nullptr;
}

}  // namespace

std::string canonical_header_name(const std::string& name) {
  const char* standard = standard_spelling(name);
  return standard ? standard : name;
}

std::optional<std::string> find_header(const HttpHeaders& headers, const std::string& name) {
  // Two names are the same header when their canonical spellings are equal: for a
  // standard name any case matches it, for any other name only the exact text.
  const char* standard = standard_spelling(name);
  for (const auto& header : headers) {
    if (standard ? equal_ignoring_case(header.name, standard) : header.name == name) return header.value;
  }
  return std::nullopt;
}

// The range from \t to \r is the five characters 9 to 13 in ASCII, so \n, \v and \f are included.
bool is_http_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// For a text of nothing but white space `begin` runs up to `end`, and the result is empty.
std::string trim_http_space(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_http_space(text[begin])) ++begin;
  while (end > begin && is_http_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_http_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_http_space(text[i])) ++i;
    // Trailing white space leaves `start` at the end of the text, and this test keeps it from
    // adding an empty word.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

HttpHeaders parse_header_lines(const std::vector<std::string>& lines) {
  HeaderLineParser parser;
  for (const auto& line : lines) parser.add(line);
  return parser.finish();
}

void HeaderLineParser::add(std::string_view line) {
  if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
    // The leading blank or tab is replaced by one space. "X-A: 1\r\n" followed by "\t2\r\n" is
    // flushed as one header whose value is "1   2": the CR and LF inside became spaces too, while
    // those at the end were trimmed.
    pending_ += ' ';
    pending_.append(line.substr(1));
  } else {
    flush_pending();
    pending_.assign(line);
  }
}

HttpHeaders HeaderLineParser::finish() {
  flush_pending();
  HttpHeaders headers = std::move(headers_);
  // A moved-from vector has no promised content, so the clear is what makes the parser start empty
  // again.
  headers_.clear();
  return headers;
}

void HeaderLineParser::flush_pending() {
  for (char& c : pending_)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  // Only the first colon divides, so "Host: a:80" gives the name "Host" and the value "a:80". The
  // empty text pending before the first line has no colon and adds nothing.
  std::size_t colon = pending_.find(':');
  if (colon != std::string::npos)
    headers_.push_back({canonical_header_name(pending_.substr(0, colon)), trim_http_space(pending_.substr(colon + 1))});
  pending_.clear();
}

}  // namespace lanternhop
