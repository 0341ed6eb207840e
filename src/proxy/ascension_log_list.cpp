// The log list page and the road from a chosen log to its upload.
#include "proxy/ascension_log_list.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "foundation/console_log.h"
#include "foundation/data_directories.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/logparse_database.h"
#include "foundation/regex_groups.h"
#include "foundation/safe_file_name.h"
#include "foundation/text_form.h"
#include "proxy/log_archive_compression.h"

namespace lanternhop {
namespace {

// These suffixes both recognise files in log_entry_for and build paths in parse_and_upload, so a
// change must also reach the pattern in log_entry_for.
constexpr const char* kDatabaseSuffix = ".ascension-log.sqlite3";
constexpr const char* kArchiveSuffix = ".ascension-log.sqlite3.bz2";

std::string without_leading_zeros(const std::string& digits) {
  // "007" gives "7"; a text of zeros alone, which has no other digit to start from, gives "0".
  std::size_t first = digits.find_first_not_of('0');
  return first == std::string::npos ? "0" : digits.substr(first);
}

// Ascension numbers of any size, as digit texts without leading zeros.
bool greater_number(const std::string& a, const std::string& b) {
  // Without leading zeros the longer text is the greater number, and texts of equal length compare
  // like numbers: "10" comes before "9", and "12" before "11".
  return a.size() != b.size() ? a.size() > b.size() : a > b;
}

std::string log_link(const LogEntry& entry, const std::string& pwd) {
  std::string link = "<a href=\"custom-logs?which=" + entry.character + "-" + entry.ascension + "&pwd=" + pwd + "\">" +
                     entry.ascension + "</a>";
  return entry.compressed ? "<small>" + link + "</small>" : link;
}

std::string list_page(const std::string& pwd) {
  std::vector<LogEntry> entries;
  for (const auto& item : std::filesystem::directory_iterator(directory_for_kind("sqlite3 log")))
    if (std::optional<LogEntry> entry = log_entry_for(item.path().filename().string())) entries.push_back(*entry);
  // The directory gives its entries in no particular order, and the row loop below needs the logs
  // of one character next to each other. A log present both as database and as archive compares
  // equal and is listed twice.
  std::stable_sort(entries.begin(), entries.end(), [](const LogEntry& a, const LogEntry& b) {
    if (a.character != b.character) return a.character < b.character;
    return greater_number(a.ascension, b.ascension);
  });

  std::string page =
      "<html><body>Click on a log to parse it. Parsing a log takes several minutes, and the format and features "
      "are still being developed.<br><a href=\"/lanternhop-automation-script?automation-script=view-ascension-"
      "logs&pwd=" +
      pwd + "\">View uploaded logs</a><table border=1>\n";
  // Each pass makes one row and moves on to the next character. The inner loop takes at least the
  // entry at first, so end always advances. Ann-12, Ann-3 and Bob-1 give a row for Ann with "12,
  // 3" and a row for Bob with "1".
  for (std::size_t first = 0; first < entries.size();) {
    std::size_t end = first;
    std::string links;
    for (; end < entries.size() && entries[end].character == entries[first].character; ++end)
      links += (end == first ? "" : ", ") + log_link(entries[end], pwd);
    page += "<tr><td>" + entries[first].character + "</td><td>" + links + "</td></tr>\n";
    first = end;
  }
  return page + "</table></body></html>";
}

bool is_log_name(const std::string& name) { return is_safe_file_name(name) && regex_matches_whole(".+-[0-9]+", name); }

std::string parse_and_upload(const std::string& which, const ParselogRunFn& runParselog, const FoldInFn& foldIn) {
  // The value becomes part of a file name, so it is checked before any path is built from it.
  if (!is_log_name(which)) throw LanternhopException::Internal("Invalid log name: " + show_string(which));
  const std::string archive = path_for_kind("sqlite3 log", which + kArchiveSuffix);
  std::string copy;
  // The archive wins when both files exist, and it is copied without a fold-in.
  if (std::filesystem::exists(archive)) {
    log_plain("processing compressed " + archive);
    copy = prepare_logparse_database(archive, true);
  } else {
    // The fold-in takes the bare file name while the copy takes the full path, so both are kept.
    // The fold-in must come first, or the copied database would lack what is still in its
    // write-ahead log.
    const std::string fileName = which + kDatabaseSuffix;
    const std::string database = path_for_kind("sqlite3 log", fileName);
    log_plain("processing " + database);
    // A missing log is left to the copy, which reports it.
    if (std::filesystem::exists(database)) fold_in_log_database(foldIn, fileName);
    copy = prepare_logparse_database(database, false);
  }
  log_plain("  parsing log");
  std::string result = upload_parsed_log(copy, which, runParselog);
  log_plain("log parsing done!");
  return result;
}

}  // namespace

std::optional<LogEntry> log_entry_for(const std::string& fileName) {
  // The first group is greedy, so "a-b-12.ascension-log.sqlite3" splits at the last dash into
  // "a-b" and "12".
  std::vector<std::vector<std::string>> matches =
      regex_groups("^(.+)-([0-9]+)(.ascension-log.sqlite3|.ascension-log.sqlite3.bz2)$", fileName);
  if (matches.size() != 1 || matches[0].size() != 3) return std::nullopt;
  const std::vector<std::string>& groups = matches[0];
  // The dots of the pattern match any character; only the exact suffixes count.
  if (groups[2] != kDatabaseSuffix && groups[2] != kArchiveSuffix) return std::nullopt;
  return LogEntry{groups[0], without_leading_zeros(groups[1]), groups[2] == kArchiveSuffix};
}

std::string ascension_log_list_page(const std::optional<std::string>& which, const std::string& pwd,
                                    const ParselogRunFn& runParselog, const FoldInFn& foldIn) {
  // Only an absent value gives the list; an empty one counts as given and is refused as a log
  // name.
  return which ? parse_and_upload(*which, runParselog, foldIn) : list_page(pwd);
}

}  // namespace lanternhop
