// Console lines on standard output and standard error: one whole line per call,
// every level printed. Every line, whoever writes it (the program or a script),
// passes one step on the way: its credentials are masked (secret_mask.h) and it is
// cut beyond the line bound (log_value_cut.h). The program's own lines on standard
// output that repeat are written at most a few times a second, the rest summed up
// in one line when their second ends (repeated_lines.h); a script's lines and the
// lines on standard error all go out as written. Thread-safe: lines of different
// threads never interleave, and each line is out before the next one is written.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/clock.h"
#include "foundation/repeated_lines.h"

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

enum class ConsoleStream { Output, Error };

// Writes bytes that are already UTF-8 (a script's output) as one line on the
// stream, unchanged but for the masking and the bounds; never held back.
void write_console_utf8_line(std::string_view bytes, ConsoleStream stream = ConsoleStream::Output);
// The same for a line of `length` bytes of which only the first, `head`, were kept
// (at least kLogLineHeadLimit of them): written as the whole line would be.
void write_console_utf8_line(std::string_view head, std::size_t length, ConsoleStream stream);

// Writes the text as one line on standard error, encoded, masked and bounded as
// write_console_line does; never held back.
void write_console_error_line(const std::string& text);

// For a thread the console must never hold (the signal reader): writes the line on
// standard output, as write_console_line does but never held back, when the
// console is free and the stream has room for it within `wait`; otherwise drops
// it. `first`, when given, runs before the line without waiting for the console:
// under the console's lock when that is free at once, so that no other line comes
// between the two (so it must not write to the console itself). True when the
// line was written.
bool write_console_line_unheld(const std::string& text, std::chrono::milliseconds wait,
                               const std::function<void()>& first = {});

// Whether the console is free and standard output has room for a line within
// `wait`: asked before making a line whose text may itself wait on what a thread
// stuck on the console holds.
bool console_takes_line_within(std::chrono::milliseconds wait);

// Whether the stream has refused a line because nothing can take it any more: its
// reader is gone (EPIPE) or its descriptor closed (EBADF). Stays true once true.
bool console_stream_gone(ConsoleStream stream);

// Called first thing at start: a standard output or error closed when the program
// started gets /dev/null opened read-only in its place, so that no file the program
// opens later takes its number and receives console lines, and a write to it still
// fails as on a closed descriptor.
void hold_closed_console_streams();

// Writes the summaries of the lines held back so far, whatever their second: the
// program calls it as it ends, so none is lost.
void flush_held_console_lines();

// Tests capture console lines by installing a sink; nullptr restores stdout.
using ConsoleSink = void (*)(const std::string& line);
void set_console_sink(ConsoleSink sink);
// The same for the lines on standard error; nullptr restores stderr.
void set_console_error_sink(ConsoleSink sink);

// Tests choose the repeat limit's clock (nullptr: the real one) and limits; this
// forgets what was counted and held so far.
void set_console_repeats(std::shared_ptr<const Clock> clock, RepeatLimits limits = {});

}  // namespace lanternhop
