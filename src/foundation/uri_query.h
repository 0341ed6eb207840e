// Percent-encoding, form decoding (application/x-www-form-urlencoded) and the
// query parameters of a URI.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/fetched_page.h"
#include "foundation/uri.h"

namespace lanternhop {

// Every byte but the unreserved ones (letters, digits, "-", "_", ".", "~") as %XX,
// upper-case hexadecimal.
std::string percent_encode(std::string_view text);
// The length of percent_encode(text), found without building it.
std::size_t percent_encoded_length(std::string_view text);

// One form-encoded component: "+" becomes a blank and each "%" followed by two
// hexadecimal digits becomes that byte; any other "%" stays as it is.
std::string form_decode(std::string_view text);

// Pairs of a form-encoded text, in order, repeated names kept: split at every "&"
// (empty pieces kept), each piece at its first "=" (no "=": empty value), both
// parts form-decoded. The empty text gives no pairs.
FormParams form_decode_pairs(std::string_view text);

// The decoded query of the URI; nullopt when it has no query, an empty list for a
// bare "?".
std::optional<FormParams> uri_query_params(const Uri& uri);

}  // namespace lanternhop
