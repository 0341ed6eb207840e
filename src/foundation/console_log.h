// Console lines on standard output: one whole line per call, every level printed.
// Every line, whoever writes it (the program or a script), has its credentials
// masked (secret_mask.h) and is cut beyond the line bound (log_value_cut.h) on the
// way. Thread-safe: lines of different threads never interleave.
#pragma once

#include <string>
#include <string_view>

namespace lanternhop {

void log_debug(const std::string& text);
void log_info(const std::string& text);
void log_warning(const std::string& text);
void log_error(const std::string& text);

// Writes the text and a line feed with no prefix (for the messages printed as they stand).
void log_plain(const std::string& text);

// Writes the text as one line on standard output with the text encoding of the
// console: characters above 127 become their UTF-8 form.
void write_console_line(const std::string& text);

// Writes bytes that are already UTF-8 (a script's output) as one line, unchanged
// but for the masking and the bound.
void write_console_utf8_line(std::string_view bytes);

// Tests capture console lines by installing a sink; nullptr restores stdout.
using ConsoleSink = void (*)(const std::string& line);
void set_console_sink(ConsoleSink sink);

}  // namespace lanternhop
