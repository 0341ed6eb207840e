// The HTTP/1.x message model shared by the browser side and the game side:
// requests, responses, headers (standard names in canonical spelling, custom ones
// as written) and connection-level failures as values.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "foundation/fetched_page.h"
#include "foundation/uri.h"

namespace lanternhop {

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};
using HttpHeaders = std::vector<HttpHeader>;

struct HttpRequest {
  std::string method;  // "GET", "POST", … or a custom method word as written
  Uri uri;
  HttpHeaders headers;
  std::string body;  // one byte per character
};

struct HttpResponse {
  int code[3] = {0, 0, 0};  // the three status digits
  std::string reason;
  HttpHeaders headers;
  std::string body;
};

// A connection-level failure returned as a value by the message layer.
struct ConnError {
  // ErrorIncomplete: the stream ended inside the message's head or body.
  enum class Kind { ErrorReset, ErrorClosed, ErrorParse, ErrorMisc, ErrorIncomplete };
  Kind kind = Kind::ErrorMisc;
  std::string message;  // for ErrorParse, ErrorMisc and ErrorIncomplete
  bool operator==(const ConnError&) const = default;
};

// "ErrorReset", "ErrorClosed", or the case name, a blank and the message in its
// quoted text form.
std::string conn_error_text(const ConnError& error);

template <class T>
using ConnResult = std::variant<ConnError, T>;

}  // namespace lanternhop
