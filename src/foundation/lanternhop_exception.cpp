/*
 * Builds the error texts that logs and pages show. Each factory fixes a case and composes its text
 * once, up front, so text() and what() only hand out a stored string. error_text picks the fullest
 * text an exception offers, and HttpRequest calls it to embed the error it wraps.
 */
#include "foundation/lanternhop_exception.h"

namespace lanternhop {

LanternhopException::LanternhopException(Case c, std::string message, std::string text,
                                         std::exception_ptr underlying)
    : case_(c), message_(std::move(message)), text_(std::move(text)), underlying_(std::move(underlying)) {}

LanternhopException LanternhopException::UrlMismatch(const std::string& requested_url, const Uri& received) {
  return {Case::UrlMismatchException, requested_url,
          "Error loading URL: " + requested_url + ", received: " + uri_to_string(received)};
}
LanternhopException LanternhopException::NotLoggedIn() { return {Case::NotLoggedInException, "", "Not logged in"}; }
LanternhopException LanternhopException::InValhalla() { return {Case::InValhallaException, "", "In valhalla"}; }
LanternhopException LanternhopException::ApiPage(const std::string& message) {
  return {Case::ApiPageException, message, "Error loading API: " + message};
}
LanternhopException LanternhopException::HttpRequest(const Uri& uri, std::exception_ptr underlying) {
  // With path /api and a wrapped Network("reset") the text is "Network connection error while
  // loading /api (exception: Network error: reset)".
  std::string text = "Network connection error while loading " + uri.path + " (exception: " +
                     error_text(underlying) + ")";
  return {Case::HttpRequestException, "", std::move(text), std::move(underlying)};
}
LanternhopException LanternhopException::State() { return {Case::StateException, "", "Error loading state"}; }
LanternhopException LanternhopException::Internal(const std::string& message) {
  return {Case::InternalError, message, "Internal error: " + message};
}
LanternhopException LanternhopException::Lua(const std::string& message) {
  return {Case::LuaError, message, "Lua error: " + message};
}
LanternhopException LanternhopException::Network(const std::string& message) {
  return {Case::NetworkError, message, "Network error: " + message};
}

// text_ is built from the member message_, as the parameter is already moved from. This needs
// message_ declared before text_, since members are initialised in declaration order.
UserError::UserError(std::string message)
    : message_(std::move(message)), text_("user error (" + message_ + ")") {}

std::string error_text(const std::exception& error) {
  // what() ends at a zero byte, which a script's message may hold.
  if (const auto* own = dynamic_cast<const LanternhopException*>(&error)) return own->text();
  if (const auto* user = dynamic_cast<const UserError*>(&error)) return user->text();
  return error.what();
}

// Rethrows to get the error's type back. Null is answered first because rethrowing a null pointer
// is undefined; a thrown value that is no std::exception, such as an int, gives "unknown
// exception".
std::string error_text(std::exception_ptr error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return error_text(e);
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace lanternhop
