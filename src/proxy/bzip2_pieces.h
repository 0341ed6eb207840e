// bzip2 through libbz2 for the ascension-log archive: a file compressed into
// output pieces for paced reading, and the check that an archive holds exactly a
// file's content.
#pragma once

#include <cstddef>
#include <string>

#include "proxy/throttled_read.h"

namespace lanternhop {

// The bzip2 stream (block size 9, default work factor) of the file's whole content,
// in output pieces of at most `maxPiece` bytes, all full but the last. The file is
// opened at once. File errors raise std::system_error, library failures
// std::runtime_error.
PieceSource bzip2_compressed_pieces(const std::string& path, std::size_t maxPiece);

// True when `archive` is one bzip2 stream that decompresses to the file's content,
// byte for byte and in length, with nothing after the stream. The two are compared
// as they are produced and read, neither held whole. bzip2 data that cannot be
// decoded (damaged or cut short) raises std::runtime_error; file errors raise
// std::system_error.
bool bzip2_matches_file(const std::string& archive, const std::string& path);

}  // namespace lanternhop
