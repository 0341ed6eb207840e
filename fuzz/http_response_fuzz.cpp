// Any bytes as a server's answer: the response reader either returns a response or
// a connection failure, or raises the end of the stream; it never crashes, and a
// body never holds more bytes than arrived.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "game/http_message.h"
#include "game/response_reader.h"
#include "game/stream_error.h"

namespace {

// The answer held in memory, read through the stream interface.
class BytesStream : public lanternhop::ConnFunctionsBundle {
 public:
  explicit BytesStream(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string connGetBlock(std::size_t n) override { return take(std::min(n, bytes_.size() - pos_)); }
  std::string connGetLine() override {
    if (pos_ == bytes_.size()) throw lanternhop::StreamError::end_of_stream();
    std::size_t lf = bytes_.find('\n', pos_);
    if (lf == std::string::npos) return take(bytes_.size() - pos_) + "\n";
    return take(lf + 1 - pos_);
  }
  void connPut(const std::string&) override {}
  void connFlush() override {}
  std::string connGetContents(std::size_t limit) override {
    if (bytes_.size() - pos_ > limit) throw lanternhop::StreamError::too_large("the rest", limit);
    return take(bytes_.size() - pos_);
  }
  void connClose() override {}
  void set_read_deadline(lanternhop::Deadline) override {}
  void set_write_deadline(lanternhop::Deadline) override {}

 private:
  std::string take(std::size_t n) {
    std::string out = bytes_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  std::string bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  lanternhop::HttpRequest request;
  request.method = (data[0] & 1) ? "HEAD" : "GET";
  BytesStream stream(bytes);
  try {
    auto result = lanternhop::read_response(stream, request, {.warnWithoutLength = false});
    if (auto* response = std::get_if<lanternhop::HttpResponse>(&result)) {
      if (response->body.size() > bytes.size()) std::abort();
      (void)lanternhop::header_pairs(response->headers);
    }
  } catch (const lanternhop::StreamError&) {
  }
  return 0;
}
