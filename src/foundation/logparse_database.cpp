// Copy or bzip2-decompress (libbz2, streaming) a page-load database to the scratch path.
#include "foundation/logparse_database.h"

#include <bzlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace lanternhop {
namespace {

std::string bz_error_name(int code) {
  switch (code) {
    case BZ_DATA_ERROR: return "data error";
    case BZ_DATA_ERROR_MAGIC: return "not bzip2 data";
    case BZ_MEM_ERROR: return "out of memory";
    case BZ_PARAM_ERROR: return "parameter error";
    case BZ_CONFIG_ERROR: return "library misconfigured";
    default: return "error " + std::to_string(code);
  }
}

[[noreturn]] void raise_bz(const std::string& source, const std::string& what) {
  throw std::runtime_error("bzip2 decompression of " + source + " failed: " + what);
}

std::ifstream open_input(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "open " + path);
  return in;
}

std::ofstream open_output(const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::system_error(errno, std::generic_category(), "open " + path);
  return out;
}

// Decompresses concatenated bzip2 streams (what pbzip2 and `cat a.bz2 b.bz2` make)
// until the input is used up; input that ends inside a stream is an error.
void decompress(const std::string& source, std::istream& in, std::ostream& out) {
  std::vector<char> in_buf(1 << 16);
  std::vector<char> out_buf(1 << 16);
  // Zeroed because libbz2 uses its default allocator when the allocation callbacks are null.
  bz_stream stream{};
  bool in_stream = false;
  bool any_stream = false;
  char* pending_at = in_buf.data();
  std::size_t pending = 0;  // bytes of in_buf not yet given to the decompressor
  bool input_done = false;

  // Frees the decompressor when an error leaves the loop; in_stream is false between streams, so
  // none is ended twice.
  struct EndGuard {
    bz_stream* stream;
    bool* active;
    ~EndGuard() {
      if (*active) BZ2_bzDecompressEnd(stream);
    }
  } guard{&stream, &in_stream};

  for (;;) {
    // Refilled only once used up, since pending_at points into in_buf and a read would overwrite
    // bytes still waiting. A short last read still delivers its bytes, so the end is taken from an
    // empty read: 70000 bytes come as 65536, 4464 and 0.
    if (pending == 0 && !input_done) {
      in.read(in_buf.data(), static_cast<std::streamsize>(in_buf.size()));
      if (in.bad()) throw std::system_error(errno, std::generic_category(), "read " + source);
      pending = static_cast<std::size_t>(in.gcount());
      pending_at = in_buf.data();
      input_done = pending == 0;
    }
    if (!in_stream) {
      // Input that ends between two streams is a normal end, but only after at least one stream.
      if (pending == 0) {
        if (!any_stream) raise_bz(source, "empty file");
        return;
      }
      int rc = BZ2_bzDecompressInit(&stream, 0, 0);
      if (rc != BZ_OK) raise_bz(source, bz_error_name(rc));
      in_stream = true;
      any_stream = true;
    }
    stream.next_in = pending_at;
    stream.avail_in = static_cast<unsigned int>(pending);
    stream.next_out = out_buf.data();
    stream.avail_out = static_cast<unsigned int>(out_buf.size());
    int rc = BZ2_bzDecompress(&stream);
    if (rc != BZ_OK && rc != BZ_STREAM_END) raise_bz(source, bz_error_name(rc));
    std::size_t produced = out_buf.size() - stream.avail_out;
    out.write(out_buf.data(), static_cast<std::streamsize>(produced));
    if (!out) throw std::system_error(errno, std::generic_category(), "write " + std::string(kLogparseScratchPath));
    // What this call left unread is kept for the next round. After a stream's end it must begin
    // another stream, or decompression fails there.
    pending_at = stream.next_in;
    pending = stream.avail_in;
    if (rc == BZ_STREAM_END) {
      BZ2_bzDecompressEnd(&stream);
      in_stream = false;
    } else if (pending == 0 && input_done && produced == 0) {
      raise_bz(source, "unexpected end of file");
    }
  }
}

}  // namespace

// Both branches replace what the scratch path held, so the returned file keeps its content only
// until the next call.
std::string prepare_logparse_database(const std::string& source, bool compressed) {
  const std::string scratch = kLogparseScratchPath;
  if (compressed) {
    std::ifstream in = open_input(source);
    std::ofstream out = open_output(scratch);
    decompress(source, in, out);
    // Closed by hand because the last buffered bytes are written here, and the destructor would
    // swallow a failure such as a full disk.
    out.close();
    if (!out) throw std::system_error(errno, std::generic_category(), "close " + scratch);
  } else {
    std::filesystem::copy_file(source, scratch, std::filesystem::copy_options::overwrite_existing);
  }
  return scratch;
}

}  // namespace lanternhop
