// Line building and queueing for the text logs.
#include "foundation/text_logs.h"

#include <stdexcept>

#include "foundation/log_line_format.h"
#include "foundation/log_value_cut.h"
#include "foundation/text_form.h"
#include "foundation/text_log_file.h"

namespace lanternhop {
namespace {

// Checked when the line is written, not when it is queued, so a null file raises in whoever runs
// the queued action.
void require_open(const std::shared_ptr<TextLogFile>& file) {
  if (!file) throw std::runtime_error("text log is not open");
}

}  // namespace

void QueuedLine::operator()() const {
  require_open(file);
  file->write_line(bounded_log_line(text));
}

// The check comes before the move, so a null file raises with the text still in place. Afterwards
// the text has been moved from, so a line is added once.
void QueuedLine::add_to(LineBatch& batch) {
  require_open(file);
  batch.add(file, bounded_log_line(std::move(text)));
}

// std::visit picks the overload for the type the value holds. A type added to LoggedValue needs an
// overload that accepts it here, or this does not compile.
std::string logged_value_text(const LoggedValue& value) {
  struct Shower {
    // Cut first and quoted second, so the cut cannot split an escape or lose the closing quote.
    std::string operator()(const std::string& text) const { return show_string(cut_log_value(text)); }
    std::string operator()(const Uri& uri) const { return logged_uri_text(uri); }
    std::string operator()(const std::optional<FormParams>& params) const {
      // A list that is present but empty still shows as Just, which keeps it apart from an absent
      // one.
      return params ? "Just " + logged_pairs_text(*params) : "Nothing";
    }
    std::string operator()(std::int64_t number) const { return std::to_string(number); }
  };
  return std::visit(Shower{}, value);
}

// Each field is set as soon as its file opens: if the third fails, the first two stay set and the
// last two keep their old values.
void open_text_logs(GlobalRefStuff& globalRefs, const std::filesystem::path& directory) {
  globalRefs.filesDownloadedLog = TextLogFile::open_append(directory / "files-downloaded.txt");
  globalRefs.timingLog = TextLogFile::open_append(directory / "timing-log.txt");
  globalRefs.luaLog = TextLogFile::open_append(directory / "lua-log.txt");
  globalRefs.httpLog = TextLogFile::open_append(directory / "http-log.txt");
}

void queue_log_action(const RefType& ref, LogAction action) { ref.logRefs.requestLogQueue.push(std::move(action)); }

void queue_log_line(const RefType& ref, TextLogField log, std::string line) {
  // The file pointer is copied now, so the queued line shares ownership of that log and still goes
  // to it if the field is set again later.
  queue_log_action(ref, QueuedLine{ref.globalRefs.*log, std::move(line)});
}

void write_http_log_line(const RefType& ref, const std::string& requestText, Time start, Time end) {
  const std::string& tag = refConnection(ref).connectionTag;
  std::string line;
  line.reserve(64 + tag.size() + requestText.size());
  line += '[';
  append_utc_time_text(line, read_clock(), 35);
  line += "] ";
  line += tag;
  line += " [";
  line += elapsed_ms_field(start, end, 8);
  line += "ms] ";
  line += requestText;
  // Pushed directly, since queue_log_line would put it on requestLogQueue.
  ref.logRefs.httpLogQueue.push(QueuedLine{ref.globalRefs.httpLog, std::move(line)});
}

void log_downloaded_file(const RefType& ref, const LoggedValue& first, const LoggedValue& second) {
  queue_log_line(ref, &GlobalRefStuff::filesDownloadedLog, logged_value_text(first) + "  " + logged_value_text(second));
}

void log_timing_value(const RefType& ref, const std::string& label, const LoggedValue& value) {
  queue_log_line(ref, &GlobalRefStuff::timingLog, label + ": " + logged_value_text(value));
}

}  // namespace lanternhop
