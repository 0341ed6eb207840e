// The URL rules of the pages and links that scripts ask for: which URLs are
// accepted, how parameters become a query, what is requested and what link text
// results. Pure; every refusal is a LuaError with the text the script sees.
#pragma once

#include <optional>
#include <string>

#include "foundation/fetched_page.h"

namespace lanternhop {

// What a script's page load asks the request processor for.
struct SubmitTarget {
  std::string target;                // a path, with a query for a GET with parameters
  std::optional<FormParams> params;  // the form fields of a POST; nullopt for a GET
  bool operator==(const SubmitTarget&) const = default;
};

// The parameters as a query: a name's later values are appended to its first
// pair's value after a ","; names and values keep ASCII letters, digits and
// "-_.~", every other byte becomes its own "%XX" (upper case), so a script's
// string reaches the game byte for byte.
std::string submit_query_text(const FormParams& params);

// The request for (method, url, params): url must be a URI reference whose path
// starts with "/" and which has no query (scheme, host and fragment are dropped;
// a path that begins with "//" is written "/.//..." so that it names no host);
// "GET" puts the parameters into the query, "POST" needs them as form fields.
// Raises LuaError "submit page error: ..." otherwise.
SubmitTarget check_submit(const std::string& method, const std::string& url, std::optional<FormParams> params);

// The link text for (url, params) under the same URL rules: without parameters
// the URI as written (scheme, host and fragment kept); with them the path and
// the query. Raises LuaError "make_href error: ..." for a refused URL.
std::string make_href_text(const std::string& url, const std::optional<FormParams>& params);
// At least the length of make_href_text's text for (url, params), found without
// building it: the encoding may make a link three times as long as its parts.
std::size_t href_length_bound(const std::string& url, const std::optional<FormParams>& params);

}  // namespace lanternhop
