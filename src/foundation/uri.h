// URIs and URI references (RFC 3986), kept as their five written components so that
// printing gives back exactly what was parsed. Parsing and resolution go through
// uriparser.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace lanternhop {

struct UriAuthority {
  std::string user_info;  // with its trailing "@", or empty
  std::string host;       // as written; an IP literal keeps its brackets
  std::string port;       // with its leading ":", or empty
  bool operator==(const UriAuthority&) const = default;
};

struct Uri {
  std::string scheme;  // with its trailing ":", or empty for a relative reference
  std::optional<UriAuthority> authority;
  std::string path;
  std::string query;     // with its leading "?", or empty
  std::string fragment;  // with its leading "#", or empty
  bool operator==(const Uri&) const = default;

  bool is_absolute() const { return !scheme.empty(); }
};

// Raised for a text that is not a valid URI reference: a program error, not one of
// the system's own error cases.
class UriParseError : public std::runtime_error {
 public:
  explicit UriParseError(const std::string& text);
};

// Parses a URI reference: an absolute URI or a relative reference.
Uri parse_uri_ref(const std::string& text);
// Parses an absolute URI; nullopt for a relative reference or an invalid text.
std::optional<Uri> parse_absolute_uri(const std::string& text);

// The usual written form.
std::string uri_to_string(const Uri& uri);
// The authority text: user info, host, and the port with its colon.
std::string authority_to_string(const UriAuthority& authority);

// Resolves a reference against an absolute base (RFC 3986, section 5.2).
Uri resolve_uri(const Uri& reference, const Uri& base);

// Host name without IPv6 brackets.
std::string uri_host(const UriAuthority& authority);
// The port as a number, or `default_port` when the authority names none (an empty
// port names none). Raises UriParseError for a port beyond 65535 or not all digits.
int uri_port(const UriAuthority& authority, int default_port);
// The host as written and the port with its colon when there is one: what a Host
// header carries. User information is never part of it.
std::string host_and_port(const UriAuthority& authority);

}  // namespace lanternhop
