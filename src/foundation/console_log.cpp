#include "foundation/console_log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "foundation/log_value_cut.h"
#include "foundation/utf8_text.h"

namespace lanternhop {
namespace {

// Never destroyed: detached threads may still print while the process exits.
std::mutex& console_mutex = *new std::mutex;
std::atomic<ConsoleSink> console_sink{nullptr};

// `line` is masked, bounded and UTF-8.
void write_prepared(std::string line) {
  if (ConsoleSink sink = console_sink.load()) {
    sink(line);
    return;
  }
  line.push_back('\n');
  std::lock_guard lock(console_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void write_console_line(const std::string& text) {
  // Texts hold one byte per character; the console takes UTF-8.
  write_prepared(encode_utf8(bounded_log_line(text)));
}

void write_console_utf8_line(std::string_view bytes) { write_prepared(bounded_log_line(std::string(bytes))); }

void set_console_sink(ConsoleSink sink) { console_sink.store(sink); }

void log_debug(const std::string& text) { write_console_line("DEBUG: " + text); }
void log_info(const std::string& text) { write_console_line("INFO: " + text); }
void log_warning(const std::string& text) { write_console_line("WARNING: " + text); }
void log_error(const std::string& text) { write_console_line("ERROR: " + text); }
void log_plain(const std::string& text) { write_console_line(text); }

}  // namespace lanternhop
