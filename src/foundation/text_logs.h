// The text logs of logs/info/ and their writers. A writer builds its line in the
// calling thread from values it holds and queues the write; the log-queue thread
// hides credentials in it and writes it, so the caller never waits for the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "foundation/fetched_page.h"
#include "foundation/request_context.h"
#include "foundation/uri.h"

namespace lanternhop {

// Selects one of the process record's text logs, e.g. &GlobalRefStuff::timingLog.
using TextLogField = std::shared_ptr<TextLogFile> GlobalRefStuff::*;

class LineBatch;

// The write of one text-log line as it waits in a log queue. The log-queue thread
// writes it together with the lines queued beside it (add_to); run on its own it
// writes the line at once. Either way the text reaches the file as
// bounded_log_line makes it: credentials masked, cut beyond the line bound.
struct QueuedLine {
  std::shared_ptr<TextLogFile> file;
  std::string text;

  // Raises std::runtime_error "text log is not open" for a null file, else what
  // TextLogFile::write_line raises.
  void operator()() const;
  // Adds the masked line to the batch, moving the text out; raises as above for a
  // null file.
  void add_to(LineBatch& batch);
};

// A value shown in a log line by its text form: a text quoted with escapes, a URI
// as its written form, an optional parameter list as Nothing or Just [...], an
// integer in decimal. Each is cut as an outside value (log_value_cut.h).
using LoggedValue = std::variant<std::string, Uri, std::optional<FormParams>, std::int64_t>;
std::string logged_value_text(const LoggedValue& value);

// Opens files-downloaded.txt, timing-log.txt, lua-log.txt and http-log.txt of
// `directory`, in this order, for appending, into the fields of `globalRefs`.
// Raises std::system_error naming the file that cannot be opened.
void open_text_logs(GlobalRefStuff& globalRefs, const std::filesystem::path& directory = "logs/info");

// Appends the action to the context's requestLogQueue; never blocks.
void queue_log_action(const RefType& ref, LogAction action);

// Queues (on requestLogQueue) the write of the line, with credentials masked, to
// that text log of the context's process record.
void queue_log_line(const RefType& ref, TextLogField log, std::string line);

// Queues on httpLogQueue (written for every kind of context) the http-log.txt
// line "[<now, 35 wide>] <connection tag> [<elapsed, 8 wide>ms] <request text>".
// The time shown is read here, not taken from `start` or `end`.
void write_http_log_line(const RefType& ref, const std::string& requestText, Time start, Time end);

// Queues the files-downloaded.txt line: the two values' texts joined by two blanks.
void log_downloaded_file(const RefType& ref, const LoggedValue& first, const LoggedValue& second);

// Queues the timing-log.txt line label + ": " + the value's text.
void log_timing_value(const RefType& ref, const std::string& label, const LoggedValue& value);

}  // namespace lanternhop
