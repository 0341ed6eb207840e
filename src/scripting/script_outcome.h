// What the request-script runs hand back to their callers (the page processor,
// the chat road, the browser-request handler and bot-script mode): either the
// failure pair of a script that could not be prepared or failed, or the value
// that the script's kind gives. Relies on the URI module for the reply's URI.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "foundation/uri.h"

namespace lanternhop {

// Why a request script gave no result: the message, and the Lua traceback of the
// failing call ("" when there is none, e.g. for a script that did not compile).
struct FailurePair {
  std::string message;
  std::string traceback;
  bool operator==(const FailurePair&) const = default;
};

// A failure pair or the kind's value.
template <class T>
using ScriptOutcome = std::variant<FailurePair, T>;

// The values a script's request function returned, in order: the bytes of each
// string or number, nothing for any other value (nil included).
using LuaResults = std::vector<std::optional<std::string>>;

// The results in the value notation, e.g. [Just "abc",Nothing]. Plain ASCII.
std::string results_list_text(const LuaResults& results);

// The three values of a chat or browser-request script, in its return order.
struct ScriptReply {
  std::string body;         // the reply's bytes
  std::string uriText;      // the second value, one character per byte
  std::string contentType;  // one character per byte
  bool operator==(const ScriptReply&) const = default;

  // The second value as a URI reference. Raises UriParseError when it is none;
  // only a caller that uses the URI meets that error.
  Uri uri() const;
};

}  // namespace lanternhop
