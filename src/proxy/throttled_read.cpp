// Paced reading of piece sources.
#include "proxy/throttled_read.h"

#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>
#include <thread>

namespace lanternhop {

// A loop joins the pieces of a source until it yields nullopt and calls a pause function after
// each, so the source and the pacing can be replaced separately.
void sleep_pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

PauseFn pause_until_stopped(const StopSignal& stop) {
  return [stop](std::chrono::milliseconds duration) {
    // Raising from the pause also leaves read_throttled, and the pieces joined so far are
    // discarded.
    if (stop.wait_until(std::chrono::steady_clock::now() + duration)) throw StopRequested();
  };
}

std::string read_throttled(const PieceSource& source, const PauseFn& pause) {
  std::string whole;
  while (std::optional<std::string> piece = source()) {
    whole += *piece;
    pause(kThrottlePause);
  }
  return whole;
}

PieceSource file_pieces(const std::string& path, std::size_t maxPiece) {
  // Shared because std::function needs a copyable target and a stream is not; copies of the source
  // continue from one position.
  auto in = std::make_shared<std::ifstream>();
  return [in, path, maxPiece]() -> std::optional<std::string> {
    if (!in->is_open()) {
      in->open(path, std::ios::binary);
      if (!*in) throw std::system_error(errno, std::generic_category(), "open " + path);
    }
    std::string piece(maxPiece, '\0');
    in->read(piece.data(), static_cast<std::streamsize>(maxPiece));
    if (in->bad()) throw std::system_error(errno, std::generic_category(), "read " + path);
    // Ten bytes with maxPiece 4 give pieces of 4, 4 and 2; the next call reads 0 and ends the
    // sequence.
    piece.resize(static_cast<std::size_t>(in->gcount()));
    if (piece.empty()) return std::nullopt;
    return piece;
  };
}

}  // namespace lanternhop
