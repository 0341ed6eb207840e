// Proxy mode, the run the player starts: the check that the shipped scripts are in
// place, the working directories, the listening port from the environment, and the
// server main with the browser-request and chat handlers until the player shuts
// it down. Paths are relative to the resources directory the program runs in.
#pragma once

#include <array>

#include "proxy/server_main.h"

namespace lanternhop {

inline constexpr int kDefaultPort = 18481;
inline constexpr const char* kRequiredScript = "scripts/lanternhop-internal/process-page.lua";

// Made at start, in this order, when the required script is there.
inline constexpr std::array<const char*, 10> kWorkingDirectories = {
    "cache",        "cache/data", "cache/files", "logs",     "logs/chat",
    "logs/scripts", "logs/info",  "logs/parsed", "logs/api", "scripts/custom-autoload",
};

// The port of LANTERNHOP_PORT, read from the environment now: 18481 when unset,
// else the value read as one integer when the source is asked; a value that does
// not read as one (or does not fit an int) raises InternalError there. Values that
// read are passed on unchecked.
PortSource listen_port_setting();

// Each working directory made, in order, with its parents; an existing one is no
// error. Raises the error of a directory that cannot be made.
void make_working_directories();

// With the required script present: "INFO: Starting..." and then
// make_working_directories. Without it: the two WARNING lines and nothing made.
void prepare_working_directories();

// Proxy mode: stale temporary files (and archives) cleared, the working
// directories, the port, then run_server with the production handlers and
// collaborators and `stop` as the program's stop. Returns once the stop is done,
// or after printing "DEBUG: runLanternhop exception: " + the text of any other
// error that ended the run; raises only DataDirectoryInUse.
void runLanternhop(const StopSignal& stop);

}  // namespace lanternhop
