// The program's own error type, its nine named cases, and the one way any error
// is turned into text for a log line or a page.
#pragma once

#include <exception>
#include <string>

#include "foundation/uri.h"

namespace lanternhop {

class LanternhopException : public std::exception {
 public:
  enum class Case {
    UrlMismatchException,
    NotLoggedInException,
    InValhallaException,
    ApiPageException,
    HttpRequestException,
    StateException,
    InternalError,
    LuaError,
    NetworkError,
  };

  static LanternhopException UrlMismatch(const std::string& requested_url, const Uri& received);
  static LanternhopException NotLoggedIn();
  static LanternhopException InValhalla();
  static LanternhopException ApiPage(const std::string& message);
  // Holds the underlying error whole; its text is shown inside the parentheses.
  static LanternhopException HttpRequest(const Uri& uri, std::exception_ptr underlying);
  static LanternhopException State();
  static LanternhopException Internal(const std::string& message);
  static LanternhopException Lua(const std::string& message);
  static LanternhopException Network(const std::string& message);

  Case which() const { return case_; }
  // The message field of the cases that carry one (empty otherwise).
  const std::string& message() const { return message_; }
  // The underlying error of HttpRequestException (null otherwise).
  std::exception_ptr underlying() const { return underlying_; }
  const std::string& text() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  LanternhopException(Case c, std::string message, std::string text, std::exception_ptr underlying = nullptr);
  Case case_;
  std::string message_;
  std::string text_;
  std::exception_ptr underlying_;
};

// A failure a program reports itself (the SQLite binding's failures, for one):
// shown as "user error (" + message + ")". Not a LanternhopException.
class UserError : public std::exception {
 public:
  explicit UserError(std::string message);
  const std::string& message() const { return message_; }
  // "user error (" + message + ")", whole.
  const std::string& text() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string message_;
  std::string text_;
};

// The text of any error as the logs and pages show it: a LanternhopException by its
// text, a UserError as "user error (…)", any other exception by its what().
std::string error_text(const std::exception& error);
std::string error_text(std::exception_ptr error);

}  // namespace lanternhop
