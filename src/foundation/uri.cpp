/*
 * Checks URI texts with uriparser but cuts them into components with a splitter of its own. A text
 * first goes through uriparser_accepts; split_reference then relies on that verdict and does no
 * checking itself. Separators stay attached to their components, so printing is plain joining.
 * Resolution prints both values, lets uriparser merge them, and splits the printed result again.
 * Nothing is shared between calls: each one owns its uriparser structures through ParsedUri, which
 * frees them on return or throw.
 */
#include "foundation/uri.h"

#include <uriparser/Uri.h>

#include <memory>

namespace lanternhop {
namespace {

// Owns the memory uriparser attaches to a parsed URI. The flag `ok` says whether there is anything
// to free, so it must be true exactly when `uri` was filled successfully.
struct ParsedUri {
  UriUriA uri{};
  bool ok = false;
  ~ParsedUri() {
    if (ok) uriFreeUriMembersA(&uri);
  }
};

// On success `out.uri` holds pointers into `text` rather than copies, so `text` must stay alive
// and unchanged for as long as `out` is read.
bool uriparser_accepts(const std::string& text, ParsedUri& out) {
  const char* error_pos = nullptr;
  if (text.find('\0') != std::string::npos) return false;
  out.ok = uriParseSingleUriExA(&out.uri, text.data(), text.data() + text.size(), &error_pos) == URI_SUCCESS;
  return out.ok;
}

// Splits a valid reference into its components by the grammar's own top-level
// pattern, so that the text round-trips unchanged.
Uri split_reference(const std::string& text) {
  Uri uri;
  std::size_t pos = 0;
  std::size_t scheme_end = text.find_first_of(":/?#");
  if (scheme_end != std::string::npos && scheme_end > 0 && text[scheme_end] == ':') {
    uri.scheme = text.substr(0, scheme_end + 1);
    pos = scheme_end + 1;
  }
  if (text.compare(pos, 2, "//") == 0) {
    std::size_t auth_end = text.find_first_of("/?#", pos + 2);
    if (auth_end == std::string::npos) auth_end = text.size();
    std::string auth = text.substr(pos + 2, auth_end - pos - 2);
    UriAuthority a;
    std::size_t at = auth.rfind('@');
    if (at != std::string::npos) {
      a.user_info = auth.substr(0, at + 1);
      auth = auth.substr(at + 1);
    }
    std::size_t colon = auth.rfind(':');
    std::size_t bracket = auth.rfind(']');
    // A colon inside an IP literal is not a port separator. In "[::1]" the last colon (2) lies
    // before the bracket (4), so there is no port; in "[::1]:8080" the colon at 5 lies after it,
    // giving the host "[::1]" and the port ":8080".
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
      a.port = auth.substr(colon);
      auth = auth.substr(0, colon);
    }
    a.host = auth;
    uri.authority = a;
    pos = auth_end;
  }
  std::size_t path_end = text.find_first_of("?#", pos);
  if (path_end == std::string::npos) path_end = text.size();
  uri.path = text.substr(pos, path_end - pos);
  pos = path_end;
  if (pos < text.size() && text[pos] == '?') {
    std::size_t q_end = text.find('#', pos);
    if (q_end == std::string::npos) q_end = text.size();
    uri.query = text.substr(pos, q_end - pos);
    pos = q_end;
  }
  if (pos < text.size()) uri.fragment = text.substr(pos);
  return uri;
}

std::string uriparser_to_string(const UriUriA& uri) {
  int chars = 0;
  if (uriToStringCharsRequiredA(&uri, &chars) != URI_SUCCESS) throw UriParseError("(unprintable)");
  // The required count leaves out the terminating NUL that uriToStringA also writes, hence one
  // more character here and the resize afterwards.
  std::string out(static_cast<std::size_t>(chars) + 1, '\0');
  if (uriToStringA(out.data(), &uri, chars + 1, nullptr) != URI_SUCCESS) throw UriParseError("(unprintable)");
  out.resize(static_cast<std::size_t>(chars));
  return out;
}

}  // namespace

UriParseError::UriParseError(const std::string& text) : std::runtime_error("Invalid URI: " + text) {}

Uri parse_uri_ref(const std::string& text) {
  ParsedUri parsed;
  if (!uriparser_accepts(text, parsed)) throw UriParseError(text);
  return split_reference(text);
}

std::optional<Uri> parse_absolute_uri(const std::string& text) {
  ParsedUri parsed;
  // uriparser leaves the scheme range null for a relative reference, which is valid but not
  // absolute.
  if (!uriparser_accepts(text, parsed) || parsed.uri.scheme.first == nullptr) return std::nullopt;
  return split_reference(text);
}

std::string authority_to_string(const UriAuthority& authority) {
  return authority.user_info + authority.host + authority.port;
}

std::string uri_to_string(const Uri& uri) {
  std::string out = uri.scheme;
  if (uri.authority) out += "//" + authority_to_string(*uri.authority);
  out += uri.path;
  out += uri.query;
  out += uri.fragment;
  return out;
}

Uri resolve_uri(const Uri& reference, const Uri& base) {
  // uriparser's results point into these texts: they must outlive every use.
  const std::string reference_text = uri_to_string(reference);
  const std::string base_text = uri_to_string(base);
  ParsedUri ref_parsed, base_parsed;
  if (!uriparser_accepts(reference_text, ref_parsed)) throw UriParseError(reference_text);
  if (!uriparser_accepts(base_text, base_parsed)) throw UriParseError(base_text);
  ParsedUri resolved;
  // Strict resolution respects a scheme in the reference even if the base has the same one, so
  // "http:g" is not treated as the relative "g". A base without a scheme makes this call fail, and
  // the error then names the reference, not the base.
  if (uriAddBaseUriExA(&resolved.uri, &ref_parsed.uri, &base_parsed.uri, URI_RESOLVE_STRICTLY) != URI_SUCCESS)
    throw UriParseError(reference_text);
  // This structure was filled without uriparser_accepts, so the flag that makes the destructor
  // free it is set by hand.
  resolved.ok = true;
  Uri result = split_reference(uriparser_to_string(resolved.uri));
  // The authority is taken whole from one of the two (RFC 3986, 5.2.2); keeping it
  // as written avoids uriparser's expanded printing of IPv6 addresses.
  result.authority = reference.is_absolute() || reference.authority ? reference.authority : base.authority;
  return result;
}

std::string uri_host(const UriAuthority& authority) {
  const std::string& h = authority.host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

int uri_port(const UriAuthority& authority, int default_port) {
  if (authority.port.size() <= 1) return default_port;
  int port = 0;
  for (std::size_t i = 1; i < authority.port.size(); ++i) {
    char c = authority.port[i];
    bool digit = c >= '0' && c <= '9';
    if (digit) port = port * 10 + (c - '0');
    // Checked after each digit, so the value stays at or below 65535 * 10 + 9 and cannot overflow
    // however long the text is. For ":65536" it goes 6553, then 65536, and raises. Leading zeros
    // are accepted: ":080" is 80. The message uses host_and_port, which keeps user information out
    // of it.
    if (!digit || port > 65535) throw UriParseError("port out of range: " + host_and_port(authority));
  }
  return port;
}

std::string host_and_port(const UriAuthority& authority) { return authority.host + authority.port; }

}  // namespace lanternhop
