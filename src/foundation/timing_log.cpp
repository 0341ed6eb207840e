// Timed sections and the console lines of failed ones.
#include "foundation/timing_log.h"

#include <algorithm>

#include "foundation/console_log.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/log_line_format.h"
#include "foundation/secret_mask.h"
#include "foundation/text_logs.h"

namespace lanternhop::timing_detail {

TimedSection::TimedSection(const RefType& ref, std::string label)
    : ref_(ref), label_(std::move(label)), start_(read_clock()) {
  // Reading and raising in one step keeps two sections that start together from
  // both claiming the same depth.
  depth_ = ref_.globalRefs.timingDepth.modify([](std::int64_t& depth) { return depth++; });
}

TimedSection::~TimedSection() { close(); }

void TimedSection::close() {
  // Lets finish, fail and the destructor all call this while the depth drops only once.
  if (!open_) return;
  open_ = false;
  ref_.globalRefs.timingDepth.modify([](std::int64_t& depth) { --depth; });
}

void TimedSection::finish() {
  close();
  Time end = read_clock();
  // A negative depth would become a huge count when made unsigned, so it is held at 0. A depth of
  // 2 gives "::<] ".
  std::size_t colons = static_cast<std::size_t>(std::max<std::int64_t>(depth_, 0));
  std::string line;
  line.reserve(64 + colons + label_.size());
  line += "  [";
  append_utc_time_text(line, end, 35);
  line += ' ';
  line.append(colons, ':');
  line += "<] ";
  line += label_;
  line += " (";
  line += elapsed_ms_field(start_, end, 7);
  line += "ms)";
  queue_log_line(ref_, &GlobalRefStuff::timingLog, std::move(line));
}

void TimedSection::fail(std::exception_ptr error) {
  // When finish itself raises, log_timing still comes here, but the section is already closed, so
  // the action that succeeded is not announced as failed.
  if (open_) log_plain(mask_secrets("log:" + label_ + " exception: " + error_text(error)));
  close();
}

void announce_http_failure(const std::string& label, std::exception_ptr error) {
  log_plain(mask_secrets("log_http:" + label + " exception: " + error_text(error)));
}

}  // namespace lanternhop::timing_detail
