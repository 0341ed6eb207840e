// Paced reading: a byte sequence taken piece by piece with a pause after each
// piece, so that long background work leaves the processor and the disk to the
// rest of the program.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "foundation/stop_signal.h"

namespace lanternhop {

// The next piece of a sequence (never empty), or nullopt at its end. Errors of the
// producer are raised from the call.
using PieceSource = std::function<std::optional<std::string>()>;

// Sleeps for the duration; tests count instead.
using PauseFn = std::function<void(std::chrono::milliseconds)>;

inline constexpr std::chrono::milliseconds kThrottlePause{100};

// A real sleep.
void sleep_pause(std::chrono::milliseconds duration);

// A real sleep that ends early once `stop` is raised, and then raises
// StopRequested, so long background work ends soon after the program's stop.
PauseFn pause_until_stopped(const StopSignal& stop);

// Takes every piece in order, pausing kThrottlePause after each, and returns them
// joined. An empty sequence returns at once; N pieces cost N pauses.
std::string read_throttled(const PieceSource& source, const PauseFn& pause = sleep_pause);

// The pieces of a file of at most `maxPiece` bytes each (all full but the last).
// The file is opened at the first call; open and read errors raise std::system_error.
PieceSource file_pieces(const std::string& path, std::size_t maxPiece);

}  // namespace lanternhop
