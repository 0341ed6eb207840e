/*
 * Renders a ConnError as text for messages, quoting the message for the kinds that carry one.
 */
#include "game/http_message.h"

#include "foundation/text_form.h"

namespace lanternhop {

std::string conn_error_text(const ConnError& error) {
  switch (error.kind) {
    case ConnError::Kind::ErrorReset: return "ErrorReset";
    case ConnError::Kind::ErrorClosed: return "ErrorClosed";
    case ConnError::Kind::ErrorParse: return "ErrorParse " + show_string(error.message);
    case ConnError::Kind::ErrorMisc: return "ErrorMisc " + show_string(error.message);
    case ConnError::Kind::ErrorIncomplete: return "ErrorIncomplete " + show_string(error.message);
  }
  // Reached only by a value outside the enumerators, as the switch covers them all.
  return "ErrorMisc";
}

}  // namespace lanternhop
