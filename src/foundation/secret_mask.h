// Hides credentials in lines bound for the console or a text log: the values of
// the parameters pwd, password, passwordhash, response (the login's digest of the
// password hash) and PHPSESSID, wherever a line shows them as name=value (a query
// or form text, a cookie, a URI encoded inside another one; the name is compared
// percent-decoded, as the server reads it), as a ("name","value") pair of a pairs
// list text, as a "name":"value" member of a JSON text (also one inside a quoted
// text, its quotes escaped) or as the value of an HTML form field of that name;
// and every value the program has come to know (known_secrets.h), wherever it
// stands, as it is or percent-encoded.
#pragma once

#include <string>

namespace lanternhop {

// The mask that stands in for a hidden value.
inline constexpr const char* kSecretMask = "********";

// The line with every non-empty secret value replaced by kSecretMask; all other
// characters are kept. Names match without regard to (ASCII) case. A line without
// a secret comes back unchanged; when it is passed as an rvalue, without a copy.
std::string mask_secrets(const std::string& line);
std::string mask_secrets(std::string&& line);

}  // namespace lanternhop
