// URL checks and query encoding for scripts' page loads and links; relies on the
// URI parser and the quoted-text form of the foundation.
#include "scripting/submit_target.h"

#include <map>
#include <utility>
#include <vector>

#include "foundation/text_form.h"
#include "foundation/uri.h"
#include "foundation/uri_query.h"
#include "scripting/lua_function.h"

namespace lanternhop {
namespace {

std::optional<Uri> try_parse_uri_ref(const std::string& text) {
  try {
    return parse_uri_ref(text);
  } catch (const UriParseError&) {
    return std::nullopt;
  }
}

// The path as a reference that stays a path: one that begins with "//" would be
// read as a host once the target is parsed again ("http://x//evil.example/p.php"),
// so it gets a "/." before it, which resolving against the game server removes.
std::string path_reference(const std::string& path) { return path.starts_with("//") ? "/." + path : path; }

// The parsed url when its path is absolute and it carries no query (a bare "?"
// counts as one).
Uri checked_reference(const std::string& url, const std::string& context) {
  std::optional<Uri> uri = try_parse_uri_ref(url);
  if (!uri) throw_lua_error(context + ": unknown url " + show_string(url));
  if (!uri->path.starts_with("/") || !uri->query.empty())
    throw_lua_error(context + ": unknown url " + uri_to_string(*uri));
  return *uri;
}

// path + "?" + the query of the parameters, as a URI text.
std::string with_query(const Uri& uri, const FormParams& params, const std::string& context) {
  std::string text = path_reference(uri.path) + "?" + submit_query_text(params);
  std::optional<Uri> parsed = try_parse_uri_ref(text);
  if (!parsed) throw_lua_error(context + ": uri " + show_string(text) + " not recognized.");
  return uri_to_string(*parsed);
}

}  // namespace

std::string submit_query_text(const FormParams& params) {
  // Folded after encoding: the "," between values stays as it is.
  std::vector<std::pair<std::string, std::string>> folded;
  std::map<std::string, std::size_t> position;
  for (const auto& [name, value] : params) {
    auto [at, first] = position.try_emplace(name, folded.size());
    if (first)
      folded.emplace_back(percent_encode(name), percent_encode(value));
    else
      folded[at->second].second += "," + percent_encode(value);
  }
  std::string out;
  for (const auto& [name, value] : folded) {
    if (!out.empty()) out += '&';
    out += name + "=" + value;
  }
  return out;
}

SubmitTarget check_submit(const std::string& method, const std::string& url, std::optional<FormParams> params) {
  const std::string context = "submit page error";
  Uri uri = checked_reference(url, context);
  if (method == "GET") {
    if (!params) return {path_reference(uri.path), std::nullopt};
    return {with_query(uri, *params, context), std::nullopt};
  }
  if (method == "POST") {
    if (!params) throw_lua_error(context + ": parameters Nothing not recognized.");
    return {path_reference(uri.path), std::move(params)};
  }
  throw_lua_error(context + ": unknown method " + show_string(method) + ", should be GET or POST");
}

std::string make_href_text(const std::string& url, const std::optional<FormParams>& params) {
  const std::string context = "make_href error";
  Uri uri = checked_reference(url, context);
  if (!params) return uri_to_string(uri);
  return with_query(uri, *params, context);
}

std::size_t href_length_bound(const std::string& url, const std::optional<FormParams>& params) {
  // The URL as written, or its path with "/." before it and "?" after it.
  std::size_t length = url.size() + 3;
  if (!params) return length;
  // A repeated name is written once; counting it each time only adds to the bound.
  for (const auto& [name, value] : *params)
    length += percent_encoded_length(name) + percent_encoded_length(value) + 2;
  return length;
}

}  // namespace lanternhop
