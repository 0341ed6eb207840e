/*
 * Reads one HTTP answer from a connection: the head lines, any interim answers before the final
 * one, and then the body. read_response feeds the first head to switchResponse, where next_step
 * decides from the status code and the request method whether to read another head, stop, or read
 * a body. Failures take two ways: a malformed answer comes back as a ConnError, while exceeded
 * size limits are thrown as StreamError. The steps consume the stream in order, so each must take
 * exactly its own part.
 */
#include "game/response_reader.h"

#include <cctype>
#include <limits>
#include <optional>

#include "foundation/console_log.h"
#include "game/http_headers.h"
#include "game/stream_error.h"

namespace lanternhop {
namespace {

// More interim answers than this before the final one is not a server to wait for.
constexpr int kMaxInterimResponses = 20;

// What switchResponse does after a head: read the next head, return without a body, read the body,
// or give up on the code.
enum class NextStep { Continue, Done, ExpectEntity, DieHorribly };

// The test for 101 must come before the one for 1xx, or a protocol switch would be taken for an
// interim answer and another head awaited. Codes that start with 0, 6, 7, 8 or 9 fall through to
// DieHorribly.
NextStep next_step(const HttpRequest& request, const HttpResponse& head) {
  int a = head.code[0], code = response_status_code(head);
  if (code == 101) return NextStep::Done;
  if (a == 1) return NextStep::Continue;
  // These answers end with their head, and so does one to HEAD, even when a Content-Length is
  // present; waiting for a body would block or eat the next answer.
  if (code == 204 || code == 205 || code == 304 || code == 305) return NextStep::Done;
  // 417 is a final answer like any other: the request is never written again.
  if (a >= 2 && a <= 5) return request.method == "HEAD" ? NextStep::Done : NextStep::ExpectEntity;
  return NextStep::DieHorribly;
}

ConnError parse_error(const std::string& message) { return {ConnError::Kind::ErrorParse, message}; }

// A text that is one whole non-negative integer, white space around it allowed.
std::optional<std::size_t> whole_length(const std::string& text) {
  std::string digits = trim_http_space(text);
  if (digits.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // Leaves room for any next digit before multiplying. With a maximum of 255 the bound would be
    // (255 - 9) / 10 = 24: 24 * 10 + 9 = 249 fits, and 25 is refused.
    if (value > (std::numeric_limits<std::size_t>::max() - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

// Reads the size at the start of a chunk line and stops at the first other character, so an
// extension or the line end does no harm: "1a;x=y" gives 1 * 16 + 10 = 26.
std::size_t leading_hex(const std::string& line) {
  std::size_t size = 0;
  for (char c : line) {
    int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                            : -1;
    if (digit < 0) break;
    // A size beyond any real body just reads up to the end of the stream.
    if (size > std::numeric_limits<std::size_t>::max() / 16) return std::numeric_limits<std::size_t>::max();
    size = size * 16 + static_cast<std::size_t>(digit);
  }
  return size;
}

StreamError body_too_large(std::size_t limit) { return StreamError::too_large("the server's answer body", limit); }

// Each round takes a size line, that many bytes and the line end after them, until a chunk of size
// 0.
std::string read_chunked_body(ConnFunctionsBundle& stream, std::size_t limit) {
  std::string body;
  for (;;) {
    std::size_t size = leading_hex(stream.connGetLine());
    if (size == 0) break;
    // Checked before the chunk is read, and by subtraction, because adding a huge size to
    // body.size() could wrap. With a limit of 100 and 90 bytes held, a chunk of "10" (16 bytes) is
    // refused.
    if (size > limit - body.size()) throw body_too_large(limit);
    body += stream.connGetBlock(size);
    // Takes the line end that closes the chunk's data; left in the stream, it would be read as the
    // next size line.
    stream.connGetLine();
  }
  read_response_head(stream);  // the trailer lines, dropped
  return body;
}

}  // namespace

// Returns the lines with their line ends, the closing empty line included. After the last chunk it
// also serves to skip trailers, where an immediate empty line means there are none.
std::vector<std::string> read_response_head(ConnFunctionsBundle& stream) {
  std::vector<std::string> lines;
  std::size_t total = 0;
  for (;;) {
    lines.push_back(stream.connGetLine());
    total += lines.back().size();
    if (total > kMaxResponseHead) throw StreamError::too_large("the server's answer head", kMaxResponseHead);
    if (lines.back() == "\r\n") return lines;
  }
}

// "HTTP/1.1 404 Not Found" gives the code digits 4, 0, 4 and the reason "Not Found " with a
// trailing space. No lines, or a blank first line, count as a closed connection rather than a
// parse failure.
ConnResult<HttpResponse> parse_response_head(const std::vector<std::string>& lines) {
  if (lines.empty()) return ConnError{ConnError::Kind::ErrorClosed, ""};
  const std::string& status_line = lines.front();
  std::vector<std::string> words = split_words(status_line);
  if (words.empty()) return ConnError{ConnError::Kind::ErrorClosed, ""};
  auto failure = [&] { return parse_error("parseResponseHead Response status line parse failure: " + status_line); };
  if (words.size() < 2) return failure();
  const std::string& code = words[1];
  if (code.size() != 3) return failure();
  HttpResponse response;
  for (int i = 0; i < 3; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(code[i]))) return failure();
    response.code[i] = code[i] - '0';
  }
  for (std::size_t i = 2; i < words.size(); ++i) response.reason += words[i] + " ";
  response.headers = parse_header_lines({lines.begin() + 1, lines.end()});
  // Only a version other than HTTP/1.1 is recorded, so a missing kVersionHeader means HTTP/1.1, as
  // in request_version.
  if (words[0] != "HTTP/1.1") response.headers.insert(response.headers.begin(), {kVersionHeader, words[0]});
  return response;
}

ConnResult<HttpResponse> switchResponse(ConnFunctionsBundle& stream, ConnResult<HttpResponse> head,
                                        const HttpRequest& request, ResponseReading options) {
  for (int interim = 0;; ++interim) {
    if (auto* error = std::get_if<ConnError>(&head)) return *error;
    HttpResponse& response = std::get<HttpResponse>(head);
    switch (next_step(request, response)) {
      case NextStep::Continue:
        // The count starts at 0, so 20 interim answers are read past and the 21st is an error.
        if (interim >= kMaxInterimResponses) return parse_error("switchResponse Too many interim responses");
        head = parse_response_head(read_response_head(stream));
        continue;
      case NextStep::Done:
        return std::move(response);
      case NextStep::DieHorribly: {
        // Built from the separate digits to keep leading zeros: 042 would print as 42 if taken
        // from response_status_code.
        std::string digits;
        for (int digit : response.code) digits += static_cast<char>('0' + digit);
        return parse_error("Invalid response: Response code " + digits + " not recognised");
      }
      case NextStep::ExpectEntity:
        break;
    }
    // Transfer-Encoding is looked at first because it overrides a Content-Length sent with it.
    if (auto coding = find_header(response.headers, "Transfer-Encoding")) {
      // Case, spaces and punctuation are dropped before comparing: " Chunked" matches, while
      // "gzip, chunked" becomes "gzipchunked" and is refused.
      std::string reduced;
      for (char c : *coding)
        if (std::isalnum(static_cast<unsigned char>(c)))
          reduced += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (reduced != "chunked") return parse_error("switchResponse Unknown Transfer-Encoding");
      response.body = read_chunked_body(stream, options.maxBody);
    } else if (auto length_text = find_header(response.headers, "Content-Length")) {
      std::optional<std::size_t> length = whole_length(*length_text);
      if (!length) return parse_error("unrecognized content-length value " + *length_text);
      // The announced length is refused before any of the body is read.
      if (*length > options.maxBody) throw body_too_large(options.maxBody);
      response.body = stream.connGetBlock(*length);
    } else {
      // With neither header, the end of the stream is the only mark of the body's end.
      if (options.warnWithoutLength) log_warning("No content-length header!");
      try {
        response.body = stream.connGetContents(options.maxBody);
      } catch (const StreamError& error) {
        // Raised anew so that the error speaks of the answer body, as in the other two ways of
        // reading it; other stream errors pass through unchanged.
        if (error.kind() == StreamError::Kind::TooLarge) throw body_too_large(options.maxBody);
        throw;
      }
    }
    return std::move(response);
  }
}

ConnResult<HttpResponse> read_response(ConnFunctionsBundle& stream, const HttpRequest& request,
                                       ResponseReading options) {
  return switchResponse(stream, parse_response_head(read_response_head(stream)), request, options);
}

int response_status_code(const HttpResponse& response) {
  return 100 * response.code[0] + 10 * response.code[1] + response.code[2];
}

// Keeps the order and any repeated headers, which a map would lose.
HeaderPairs header_pairs(const HttpHeaders& headers) {
  HeaderPairs pairs;
  pairs.reserve(headers.size());
  for (const auto& header : headers) pairs.emplace_back(canonical_header_name(header.name), header.value);
  return pairs;
}

}  // namespace lanternhop
