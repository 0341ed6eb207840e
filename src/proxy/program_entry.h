// The process entry: the resources directory, line-buffered output, the choice of
// run mode by the command line, and the end of the process once the mode returns.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lanternhop {

// The bot script named by the command line (the arguments after the program's
// name): exactly two arguments whose first is exactly "--runbotscript". nullopt,
// meaning proxy mode, for every other command line.
std::optional<std::string> bot_script_argument(const std::vector<std::string>& arguments);

// Holds a closed standard output or error in place, blocks the stop signals and
// tunes the memory allocator (before any file is opened or thread started: call it
// first), raises the soft limit of open descriptors to the hard
// one, starts the signal reader, then runs the program in its resources directory
// and ends the process without running static destructors (detached threads may
// still be at work). SIGINT, SIGTERM and SIGHUP stop either mode as the shutdown
// key does. Proxy mode and a successful bot run end with "INFO: Done! (main
// finished)" and status 0; an error of bot-script mode (its script's failure
// among them, or of entering the directory), and a data directory that another
// lanternhop holds in either mode, end it with "lanternhop: " + the error text on
// standard error and status 1.
[[noreturn]] void run_program(const std::vector<std::string>& arguments);

}  // namespace lanternhop
