// Log upload: gzip through zlib, base64 through OpenSSL, the form through the
// plain-HTTP POST of the game layer.
#include "proxy/log_upload.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <vector>

#include "foundation/console_log.h"
#include "foundation/outside_addresses.h"
#include "foundation/regex_groups.h"
#include "foundation/text_form.h"
#include "foundation/utf8_text.h"
#include "game/game_requests.h"

namespace lanternhop {
namespace {

std::string gzip(const std::string& bytes) {
  z_stream stream{};
  // In zlib, 15 selects the largest window (32 KiB) and adding 16 asks for a gzip header and
  // trailer instead of the zlib ones; 8 is the default memory level.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip compression cannot start");
  // Declared after the successful init, so deflateEnd runs on a normal return and on a throw, but
  // not for a stream that failed to start.
  struct End {
    z_stream* stream;
    ~End() { deflateEnd(stream); }
  } end{&stream};

  std::string out;
  std::vector<unsigned char> buffer(1 << 16);
  std::size_t fed = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // New input is given only once the previous chunk is used up. Chunks stop at 1 GiB because
    // avail_in is a uInt, which may be narrower than the string's size.
    if (stream.avail_in == 0 && fed < bytes.size()) {
      std::size_t chunk = std::min<std::size_t>(bytes.size() - fed, 1u << 30);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + fed));
      stream.avail_in = static_cast<uInt>(chunk);
      fed += chunk;
    }
    stream.next_out = buffer.data();
    stream.avail_out = static_cast<uInt>(buffer.size());
    // Once the last chunk is handed over, Z_FINISH is repeated until zlib reports the stream's
    // end. Empty input starts with Z_FINISH and still gives a complete gzip stream.
    rc = deflate(&stream, fed == bytes.size() ? Z_FINISH : Z_NO_FLUSH);
    // Z_BUF_ERROR only means that this call could make no progress, so it does not end the loop.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      throw std::runtime_error("gzip compression failed (error " + std::to_string(rc) + ")");
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream.avail_out);
  }
  return out;
}

// Standard alphabet with "=" padding, no line breaks.
std::string base64(const std::string& bytes) {
  // Padding may appear only at the very end, so each chunk but the last must be a multiple of
  // three. A full chunk of 3,145,728 bytes becomes 4,194,304 characters, and the buffer has one
  // more for the NUL that EVP_EncodeBlock appends; the returned count leaves that NUL out.
  constexpr std::size_t kChunk = 3 * (1 << 20);  // whole groups of three bytes
  std::string out;
  std::vector<unsigned char> buffer(4 * (kChunk / 3) + 1);
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    std::size_t chunk = std::min(kChunk, bytes.size() - at);
    int written = EVP_EncodeBlock(buffer.data(), reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                  static_cast<int>(chunk));
    out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(written));
  }
  return out;
}

std::string info_without_key(const std::optional<LogInfo>& info) {
  std::optional<std::tuple<std::int64_t, std::string, std::int64_t>> shown;
  // Copies three fields by name, so logKey never reaches the printed text.
  if (info) shown.emplace(info->playerId, info->characterName, info->ascensionNumber);
  return text_form(shown);
}

void write_plain(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::system_error(errno, std::generic_category(), "open " + path);
  out << bytes;
  // Closing flushes what is still buffered, so a full disk may show up only here; the stream is
  // therefore tested again afterwards.
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), "write " + path);
}

}  // namespace

std::string parsed_log_path(const std::string& logName) { return "logs/parsed/parsed-log-" + logName + ".json"; }

std::string upload_parsed_log(const std::string& databasePath, const std::string& logName,
                              const ParselogRunFn& runParselog) {
  ParsedLog parsed = runParselog(databasePath);
  log_plain(info_without_key(parsed.info));
  if (!parsed.info) return "Log parsing error: No ascension turns found";
  const LogInfo& info = *parsed.info;

  std::string utf8 = encode_utf8(parsed.json);
  // Written before the upload, so the parsed log stays on disk when the POST fails. The same UTF-8
  // bytes are then compressed for the form.
  write_plain(parsed_log_path(logName), utf8);
  FormParams form = {
      {"action", "store"},
      {"playerid", std::to_string(info.playerId)},
      {"secretkey", info.logKey},
      {"charactername", info.characterName},
      {"ascensionnumber", std::to_string(info.ascensionNumber)},
      {"base64gzippedjsonlog", base64(gzip(utf8))},
  };
  std::string reply = http_post_url(author_service_url("/lanternhop/ascension-log"), form);
  log_plain("ret: " + reply);

  std::vector<std::vector<std::string>> ids = regex_groups("logid: ([0-9a-z]{40})", reply);
  // Two ids in the reply count as a failure just as none does, since it would be unclear which one
  // names this log.
  if (ids.size() != 1 || ids[0].size() != 1) return "??? Failed to upload parsed log ???";
  const std::string& id = ids[0][0];
  // The pattern admits only digits and lowercase letters, so the id needs no escaping in the URL
  // or the page.
  std::string viewer = author_service_url("/dor/viewlog") + "?logid=" + id;
  return "<html><body><p>Log uploaded to server with ID: <tt>" + id + "</tt></p><p>Link to view log: <a href=\"" +
         viewer + "\">" + viewer + "</a></p></body></html>";
}

}  // namespace lanternhop
