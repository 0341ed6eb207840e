// Message box placement through the layout pattern of regex_groups.
#include "proxy/message_box.h"

#include <algorithm>
#include <vector>

#include "foundation/regex_groups.h"

namespace lanternhop {
namespace {

// Leftmost-longest makes the first group end before the last usable marker.
constexpr const char* kLayoutPattern =
    "^(.+)(<div style='overflow: auto'><center><table)(.+)(</body></html>)(.*)$";

// glibc's "." never matches a zero byte, which would send any page holding one to
// the top-of-page box. The pattern's literal pieces hold no \x01, so matching a
// copy with zero bytes turned into \x01 places the box as if "." took them too.
std::string layout_subject(const std::string& page) {
  std::string subject = page;
  std::replace(subject.begin(), subject.end(), '\0', '\x01');
  return subject;
}

}  // namespace

std::string insert_page_message_box(const std::string& colour, const std::string& message, const std::string& page) {
  std::vector<std::vector<std::string>> matches = regex_groups(kLayoutPattern, layout_subject(page));
  if (matches.empty()) return "<pre style=\"color: " + colour + "\">" + message + "</pre>" + page;
  // The five groups cover the page in order, so the first one's length is where the
  // box goes; the page's own bytes are spliced, not the copy's.
  std::size_t boxAt = matches.front().front().size();
  return page.substr(0, boxAt) + "<center><table width=95%><tr><td><pre style=\"color: " + colour + "\">" + message +
         "</pre></td></tr></table></center>" + "<br>" + page.substr(boxAt);
}

std::string insert_page_error_box(const std::string& message, const std::string& page) {
  return insert_page_message_box("red", message, page);
}

}  // namespace lanternhop
