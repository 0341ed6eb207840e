// Streaming bzip2 compression and comparison with libbz2's low-level interface.
#include "proxy/bzip2_pieces.h"

#include <bzlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace lanternhop {
namespace {

// In units of 100,000 bytes, so blocks of 900,000. Decompression takes no such setting, because
// the stream's header carries it.
constexpr int kBlockSize = 9;
constexpr std::size_t kInputChunk = 1 << 16;

[[noreturn]] void raise_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::ifstream open_input(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) raise_errno("open " + path);
  return in;
}

// Not copyable, because libbz2's internal state points back to the bz_stream it was set up with.
class Compressor {
 public:
  Compressor(const std::string& path, std::size_t maxPiece)
      : path_(path), in_(open_input(path)), maxPiece_(maxPiece), input_(kInputChunk) {
    int rc = BZ2_bzCompressInit(&stream_, kBlockSize, 0, 0);
    if (rc != BZ_OK)
      throw std::runtime_error("bzip2 compression of " + path + " cannot start (error " + std::to_string(rc) + ")");
  }
  ~Compressor() { BZ2_bzCompressEnd(&stream_); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // Fills each piece to maxPiece_ before returning it, so only the last may be shorter: 2500
  // compressed bytes with a maxPiece_ of 1000 come as 1000, 1000 and 500, then nullopt.
  std::optional<std::string> next() {
    if (finished_) return std::nullopt;
    std::string piece(maxPiece_, '\0');
    stream_.next_out = piece.data();
    stream_.avail_out = static_cast<unsigned int>(maxPiece_);
    while (stream_.avail_out > 0) {
      // Refills only once the library has consumed the whole buffer, since refill overwrites it.
      // After the end of the input, every call must pass BZ_FINISH until BZ_STREAM_END, even
      // across pieces.
      if (stream_.avail_in == 0 && !inputDone_) refill();
      int rc = BZ2_bzCompress(&stream_, inputDone_ ? BZ_FINISH : BZ_RUN);
      if (rc == BZ_STREAM_END) {
        finished_ = true;
        break;
      }
      if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK)
        throw std::runtime_error("bzip2 compression of " + path_ + " failed (error " + std::to_string(rc) + ")");
    }
    piece.resize(maxPiece_ - stream_.avail_out);
    if (piece.empty()) return std::nullopt;
    return piece;
  }

 private:
  // The end shows as a read of zero bytes, not as a short one: a file of 100,000 bytes gives
  // 65,536, 34,464, then 0. An empty file thus still yields a valid, empty bzip2 stream.
  void refill() {
    in_.read(input_.data(), static_cast<std::streamsize>(input_.size()));
    if (in_.bad()) raise_errno("read " + path_);
    stream_.next_in = input_.data();
    stream_.avail_in = static_cast<unsigned int>(in_.gcount());
    inputDone_ = stream_.avail_in == 0;
  }

  std::string path_;
  std::ifstream in_;
  std::size_t maxPiece_;
  std::vector<char> input_;
  bz_stream stream_{};
  bool inputDone_ = false;
  bool finished_ = false;
};

}  // namespace

// The file is opened here, so one that cannot be opened throws before any piece is asked for.
// Copies of the returned function share one compressor and continue the same sequence.
PieceSource bzip2_compressed_pieces(const std::string& path, std::size_t maxPiece) {
  auto compressor = std::make_shared<Compressor>(path, maxPiece);
  return [compressor] { return compressor->next(); };
}

// Compares chunk by chunk, so the unpacked data is never held whole. A difference returns false;
// an archive that cannot be decoded throws.
bool bzip2_matches_file(const std::string& archive, const std::string& path) {
  std::ifstream in = open_input(path);
  bz_stream stream{};
  int rc = BZ2_bzDecompressInit(&stream, 0, 0);
  if (rc != BZ_OK) throw std::runtime_error("bzip2 decompression cannot start (error " + std::to_string(rc) + ")");
  struct End {
    bz_stream* stream;
    ~End() { BZ2_bzDecompressEnd(stream); }
  } end{&stream};

  std::size_t fed = 0;  // bytes of the archive handed to the library so far
  std::vector<char> produced(1 << 16);
  std::vector<char> original(produced.size());
  for (;;) {
    if (stream.avail_in == 0 && fed < archive.size()) {
      // avail_in is an unsigned int, so a larger archive is fed in parts.
      std::size_t chunk = std::min<std::size_t>(archive.size() - fed, UINT_MAX / 2);
      stream.next_in = const_cast<char*>(archive.data() + fed);
      stream.avail_in = static_cast<unsigned int>(chunk);
      fed += chunk;
    }
    stream.next_out = produced.data();
    stream.avail_out = static_cast<unsigned int>(produced.size());
    rc = BZ2_bzDecompress(&stream);
    if (rc != BZ_OK && rc != BZ_STREAM_END)
      throw std::runtime_error("the bzip2 data of the archive of " + path + " cannot be decoded (error " +
                               std::to_string(rc) + ")");
    std::size_t count = produced.size() - stream.avail_out;
    in.read(original.data(), static_cast<std::streamsize>(count));
    if (in.bad()) raise_errno("read " + path);
    // A short read means the file ends before the archive's data does.
    if (static_cast<std::size_t>(in.gcount()) != count || std::memcmp(produced.data(), original.data(), count) != 0)
      return false;
    if (rc == BZ_STREAM_END) break;
    // Without input the library keeps returning BZ_OK, so a truncated archive would loop for ever.
    if (count == 0 && stream.avail_in == 0 && fed == archive.size())
      throw std::runtime_error("the bzip2 data of the archive of " + path + " ends inside its stream");
  }
  // Bytes after the stream's end, such as a second bzip2 stream, count as a mismatch.
  if (stream.avail_in != 0 || fed != archive.size()) return false;
  char extra;
  // All unpacked bytes matched; one more readable byte means the file is longer.
  in.read(&extra, 1);
  if (in.bad()) raise_errno("read " + path);
  return in.gcount() == 0;
}

}  // namespace lanternhop
