// SIGINT, SIGTERM and SIGHUP as the program's stop. No handler runs: the three are
// blocked in every thread and read by one labelled thread, which raises the same
// stop as the shutdown key, so a signal does no work of its own in whatever
// thread it would have interrupted. One ignored when the program started stays
// ignored: it is neither blocked nor read.
#pragma once

#include <functional>
#include <string>

#include "foundation/stop_signal.h"

namespace lanternhop {

// Blocks the three, less those ignored, in the calling thread and so in every
// thread it starts from now on. Call it first, before any thread starts. Programs
// the process starts must unblock them (unblock_stop_signals in the child before
// exec).
void block_stop_signals();
// Unblocks them in the calling thread; async-signal-safe, for a child between fork
// and exec.
void unblock_stop_signals();

// What the stop has not written yet ("2 pages in flight, 1 state store"), asked for
// by the line of an immediate end; set by the run mode once its stop begins.
void set_unwritten_report(std::function<std::string()> report);

// Starts "lhn:signals", which waits for the three. The first raises `stop`, then
// prints "INFO: Stopping for " + its name ("SIGTERM", say). A SIGINT or SIGTERM
// after that prints "WARNING: Stopping at once; not written: " + the report and
// ends the process at once (end_process_at_once) with status 128 + the signal's
// number; a further SIGHUP, which a closing terminal may send more than once, is
// ignored. Neither line may hold the reader: one the console cannot take within a
// moment is dropped (write_console_line_unheld). Raises std::system_error when the
// thread cannot be started.
void start_stop_signal_reader(const StopSignal& stop);

}  // namespace lanternhop
