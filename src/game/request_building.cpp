/*
 * Builds requests in memory and renders their heads as text, without any input or output.
 * build_request collects the headers and the encoded form, then passes the request through
 * normalize_request, which settles the URI and Host for a direct or a proxied connection. The HTTP
 * version travels as the pseudo header kVersionHeader, which request_version reads and
 * request_head_text leaves out of the header lines.
 */
#include "game/request_building.h"

#include <cstring>

#include "game/http_headers.h"

namespace lanternhop {
namespace {

// strchr also finds the terminating NUL of its text, so without the test for '\0' a zero byte
// would count as allowed and go out unescaped.
bool stays_in_form(unsigned char c) {
  bool ascii_alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return ascii_alnum || (c != '\0' && std::strchr("-_.~:/?#[]@!$'()*,;", c) != nullptr);
}

// The byte must be unsigned for the two table lookups: 0xE9 gives indexes 14 and 9, hence "%E9".
void append_escape(std::string& out, unsigned char byte) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 15];
}

// Must follow the same rule as append_form_encoded, one character for a kept byte or a space and
// three for an escape, or the reserved size in form_encode no longer fits.
std::size_t form_encoded_size(const std::string& text) {
  std::size_t size = 0;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    size += c == ' ' || stays_in_form(c) ? 1 : 3;
  }
  return size;
}

void append_form_encoded(const std::string& text, std::string& out) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out += '+';
    } else if (stays_in_form(c)) {
      out += ch;
    } else {
      append_escape(out, c);
    }
  }
}

// Only the stored names are brought to canonical form, so `name` must be passed in that form
// already.
void remove_headers(HttpHeaders& headers, const std::string& name) {
  std::erase_if(headers, [&](const HttpHeader& h) { return canonical_header_name(h.name) == name; });
}

}  // namespace

// Written once into a text of its final size: a form may be as large as a request.
std::string form_encode(const FormParams& params) {
  std::size_t size = 0;
  // The 2 stands for "=" and "&". The first pair has no "&", so the sum is one too high: a = "b c"
  // counts 1 + 3 + 2 = 6 for the five characters of "a=b+c".
  for (const auto& [name, value] : params) size += form_encoded_size(name) + form_encoded_size(value) + 2;
  std::string out;
  out.reserve(size);
  bool first = true;
  for (const auto& [name, value] : params) {
    if (!first) out += '&';
    first = false;
    append_form_encoded(name, out);
    out += '=';
    append_form_encoded(value, out);
  }
  return out;
}

std::pair<Uri, HttpRequest> build_request(bool http10, const std::string& userAgent,
                                          const std::optional<std::string>& cookie, const Uri& uri,
                                          const std::optional<FormParams>& params, bool forProxy) {
  HttpRequest request{"GET", uri, {}, ""};
  if (cookie) request.headers.push_back({"Cookie", *cookie});
  request.headers.push_back({"User-Agent", userAgent});
  if (params) {
    request.method = "POST";
    request.body = form_encode(*params);
    request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    request.headers.push_back({"Content-Length", std::to_string(request.body.size())});
  }
  request = normalize_request(std::move(request), false, forProxy);
  remove_headers(request.headers, kVersionHeader);
  if (http10) request.headers.insert(request.headers.begin(), {kVersionHeader, "HTTP/1.0"});
  // The untouched URI goes along because a request not meant for a proxy has just lost its scheme
  // and authority.
  return {uri, std::move(request)};
}

HttpRequest normalize_request(HttpRequest request, bool close, bool forProxy) {
  // Taken before the branches below, since the direct one drops the authority from the URI.
  std::optional<std::string> authority;
  if (request.uri.authority) {
    authority = host_and_port(*request.uri.authority);
    // User information would name another host to a reader of the Host header or
    // of the request line, and may be a password.
    request.uri.authority->user_info.clear();
  }
  if (forProxy) {
    if (authority && !find_header(request.headers, "Host")) request.headers.push_back({"Host", *authority});
  } else {
    request.uri.scheme.clear();
    request.uri.authority.reset();
    remove_headers(request.headers, "Host");
    if (authority) request.headers.insert(request.headers.begin(), {"Host", *authority});
  }
  if (close) {
    remove_headers(request.headers, "Connection");
    request.headers.insert(request.headers.begin(), {"Connection", "close"});
  }
  return request;
}

std::string request_version(const HttpRequest& request) {
  return find_header(request.headers, kVersionHeader).value_or("HTTP/1.1");
}

std::string request_head_text(const HttpRequest& request) {
  Uri target = request.uri;
  // The request line needs a path that starts with a slash, so an empty path becomes "/".
  if (target.path.empty() || target.path.front() != '/') target.path.insert(0, "/");
  std::string text = request.method + " " + uri_to_string(target) + " " + request_version(request) + "\r\n";
  for (const auto& header : request.headers) {
    if (header.name == kVersionHeader) continue;
    text += canonical_header_name(header.name) + ": " + header.value + "\r\n";
  }
  return text + "\r\n";
}

}  // namespace lanternhop
