// Line building and queueing for the text logs.
#include "foundation/text_logs.h"

#include <stdexcept>

#include "foundation/log_line_format.h"
#include "foundation/secret_mask.h"
#include "foundation/text_form.h"
#include "foundation/text_log_file.h"

namespace lanternhop {
namespace {

LogAction write_line_action(std::shared_ptr<TextLogFile> file, std::string line) {
  return [file = std::move(file), line = std::move(line)] {
    if (!file) throw std::runtime_error("text log is not open");
    file->write_line(line);
  };
}

}  // namespace

std::string logged_value_text(const LoggedValue& value) {
  struct Shower {
    std::string operator()(const std::string& text) const { return show_string(text); }
    std::string operator()(const Uri& uri) const { return uri_to_string(uri); }
    std::string operator()(const std::optional<FormParams>& params) const { return show_param_list(params); }
    std::string operator()(std::int64_t number) const { return std::to_string(number); }
  };
  return std::visit(Shower{}, value);
}

void open_text_logs(GlobalRefStuff& globalRefs, const std::filesystem::path& directory) {
  globalRefs.filesDownloadedLog = TextLogFile::open_append(directory / "files-downloaded.txt");
  globalRefs.timingLog = TextLogFile::open_append(directory / "timing-log.txt");
  globalRefs.luaLog = TextLogFile::open_append(directory / "lua-log.txt");
  globalRefs.httpLog = TextLogFile::open_append(directory / "http-log.txt");
}

void queue_log_action(const RefType& ref, LogAction action) { ref.logRefs.requestLogQueue.push(std::move(action)); }

void queue_log_line(const RefType& ref, TextLogField log, const std::string& line) {
  queue_log_action(ref, write_line_action(ref.globalRefs.*log, mask_secrets(line)));
}

void write_http_log_line(const RefType& ref, const std::string& requestText, Time start, Time end) {
  std::string line = "[" + left_aligned_field(utc_time_text(read_clock()), 35) + "] " +
                     refConnection(ref).connectionTag + " [" + fixed_point_field(elapsed_ms(start, end), 8) +
                     "ms] " + requestText;
  ref.logRefs.httpLogQueue.push(write_line_action(ref.globalRefs.httpLog, mask_secrets(line)));
}

void log_downloaded_file(const RefType& ref, const LoggedValue& first, const LoggedValue& second) {
  queue_log_line(ref, &GlobalRefStuff::filesDownloadedLog, logged_value_text(first) + "  " + logged_value_text(second));
}

void log_timing_value(const RefType& ref, const std::string& label, const LoggedValue& value) {
  queue_log_line(ref, &GlobalRefStuff::timingLog, label + ": " + logged_value_text(value));
}

}  // namespace lanternhop
