// regex_groups on glibc's <regex.h>. The subject is delimited by REG_STARTEND, so
// zero bytes are ordinary characters, and compiling and matching run in the "C"
// locale, so bytes are never taken as parts of multibyte characters whatever
// locale the process has set. Each pattern is compiled once and kept: the patterns are
// the program's own few fixed texts, and glibc's regexec may share a compiled one
// between threads.
#include "foundation/regex_groups.h"

#include <locale.h>
#include <regex.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace lanternhop {
namespace {

// Switches the calling thread to the "C" locale for its lifetime.
class CLocaleScope {
 public:
  CLocaleScope() : previous_(uselocale(c_locale())) {}
  ~CLocaleScope() { uselocale(previous_); }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  static locale_t c_locale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
  }
  locale_t previous_;
};

class CompiledRegex {
 public:
  explicit CompiledRegex(const std::string& pattern) {
    if (pattern.find('\0') != std::string::npos)
      throw std::runtime_error("invalid regular expression (holds a zero byte)");
    int rc = regcomp(&regex_, pattern.c_str(), REG_EXTENDED);
    if (rc != 0) {
      char message[256];
      regerror(rc, &regex_, message, sizeof message);
      throw std::runtime_error("invalid regular expression \"" + pattern + "\": " + message);
    }
  }
  ~CompiledRegex() { regfree(&regex_); }
  CompiledRegex(const CompiledRegex&) = delete;
  CompiledRegex& operator=(const CompiledRegex&) = delete;

  std::size_t group_count() const { return regex_.re_nsub; }

  // Searches subject[start, end); on a match fills `groups` (absolute offsets).
  bool search(const std::string& subject, std::size_t start, std::vector<regmatch_t>& groups) const {
    groups.assign(regex_.re_nsub + 1, regmatch_t{});
    groups[0].rm_so = static_cast<regoff_t>(start);
    groups[0].rm_eo = static_cast<regoff_t>(subject.size());
    int rc = regexec(&regex_, subject.data(), groups.size(), groups.data(), REG_STARTEND);
    if (rc == REG_NOMATCH) return false;
    if (rc != 0) throw std::runtime_error("regular expression match failed");
    return true;
  }

 private:
  regex_t regex_{};
};

// The compiled form of `pattern`, compiled on its first use (in the "C" locale, which the
// caller has set). Raises as CompiledRegex; an invalid pattern is not kept. The cache is
// never destroyed, so threads still matching while the process exits find it intact.
const CompiledRegex& compiled(const std::string& pattern) {
  struct Cache {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<const CompiledRegex>> regexes;
  };
  static Cache* cache = new Cache;
  std::lock_guard lock(cache->mutex);
  auto found = cache->regexes.find(pattern);
  if (found == cache->regexes.end())
    found = cache->regexes.emplace(pattern, std::make_unique<const CompiledRegex>(pattern)).first;
  return *found->second;
}

}  // namespace

std::vector<std::vector<std::string>> regex_groups(const std::string& pattern, const std::string& subject) {
  CLocaleScope c_locale;
  const CompiledRegex& regex = compiled(pattern);
  std::vector<std::vector<std::string>> matches;
  std::vector<regmatch_t> groups;
  std::size_t start = 0;
  while (start <= subject.size() && regex.search(subject, start, groups)) {
    std::vector<std::string> texts;
    texts.reserve(regex.group_count());
    for (std::size_t g = 1; g < groups.size(); ++g) {
      if (groups[g].rm_so < 0) {
        texts.emplace_back();
      } else {
        texts.push_back(subject.substr(static_cast<std::size_t>(groups[g].rm_so),
                                       static_cast<std::size_t>(groups[g].rm_eo - groups[g].rm_so)));
      }
    }
    matches.push_back(std::move(texts));
    auto match_start = static_cast<std::size_t>(groups[0].rm_so);
    auto match_end = static_cast<std::size_t>(groups[0].rm_eo);
    // An empty match would be found again at the same place: step past it.
    start = match_end > match_start ? match_end : match_end + 1;
  }
  return matches;
}

bool regex_matches_whole(const std::string& pattern, const std::string& subject) {
  CLocaleScope c_locale;
  const CompiledRegex& regex = compiled(pattern);
  std::vector<regmatch_t> groups;
  // Leftmost-longest: when a match covers the whole subject, the match found is it.
  return regex.search(subject, 0, groups) && groups[0].rm_so == 0 &&
         static_cast<std::size_t>(groups[0].rm_eo) == subject.size();
}

}  // namespace lanternhop
