// A W3C WebDriver client for tests: one browser session on a WebDriver server
// (chromedriver) listening on a loopback port, spoken to with the project's HTTP
// message layer and JSON module. Texts are UTF-8 bytes; a \u escape in the
// server's JSON above U+00FF keeps only its low byte, as the JSON module reads it.
// Not thread-safe: one test thread drives a session.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/json_value.h"

namespace lanternhop::testing {

// How long a test waits for the browser at most: generous, since a loaded machine
// may take seconds where an idle one takes milliseconds.
inline constexpr std::chrono::milliseconds kBrowserWait{60000};

// A command the server refused or could not answer.
class WebDriverError : public std::runtime_error {
 public:
  WebDriverError(const std::string& command, std::string error, const std::string& message);
  // The protocol's error code ("no such element", "stale element reference", …);
  // empty when the answer was not a WebDriver answer at all.
  const std::string& error() const { return error_; }

 private:
  std::string error_;
};

class WebDriverSession;

// An element of the page that was shown when it was found; a command on it after
// the page changed raises "stale element reference". Valid while its session is.
class WebElement {
 public:
  // The text as rendered (hidden parts left out).
  std::string text() const;
  // A click in the middle of the element; a navigation it starts has been waited
  // for when this returns.
  void click() const;
  // Types `keys` into the element, as a player would at the keyboard.
  void type(const std::string& keys) const;
  // Presses Enter in the element: a field submits its form as a player's Enter
  // does (the form needs a submit button or a single text field).
  void submit() const;
  // The element's current DOM property (an input's "value", say); nullopt when it
  // is null or undefined.
  std::optional<std::string> property(const std::string& name) const;

  // The element's reference in WebDriver's JSON, for execute_script arguments.
  JsonValue reference() const;

 private:
  friend class WebDriverSession;
  WebElement(WebDriverSession& session, std::string id) : session_(&session), id_(std::move(id)) {}
  JsonValue command(const std::string& method, const std::string& action, const std::optional<JsonValue>& body) const;

  WebDriverSession* session_;
  std::string id_;
};

class WebDriverSession {
 public:
  // Opens a session on the server at 127.0.0.1:`port`; `capabilities` is the
  // "alwaysMatch" object. Raises WebDriverError when the server refuses.
  WebDriverSession(int port, JsonValue capabilities);
  // quit().
  ~WebDriverSession();
  WebDriverSession(const WebDriverSession&) = delete;
  WebDriverSession& operator=(const WebDriverSession&) = delete;

  // Loads the URL and returns once the page has loaded (or raises on the
  // session's page-load timeout).
  void navigate(const std::string& url);
  std::string current_url();
  std::string title();
  // The page's DOM as HTML now (scripts may have changed it since it arrived).
  std::string page_source();

  // The first element matching the CSS selector; raises WebDriverError
  // "no such element" when there is none right now.
  WebElement find(const std::string& css_selector);
  // Every element matching, in document order; none is no error.
  std::vector<WebElement> find_all(const std::string& css_selector);

  // Makes the frame (or iframe) element the context of every later command, until
  // the next switch; to_top_frame() goes back to the page itself.
  void to_frame(const WebElement& frame);
  void to_top_frame();

  // Runs the script as the body of a function in the page with `arguments`
  // (WebElement::reference() for elements) and gives back what it returns.
  JsonValue execute_script(const std::string& script, const JsonValue::Array& arguments = {});

  // Returns once `condition` holds, asking it again and again (briefly paused);
  // a WebDriverError from it counts as "not yet" (the page may be changing). Raises
  // std::runtime_error naming `what` and the last such error when `timeout` passes.
  void wait_until(const std::string& what, const std::function<bool()>& condition,
                  std::chrono::milliseconds timeout = kBrowserWait);

  // Ends the session and with it the browser; errors are ignored, since this runs
  // on the way out of failing tests too. Calling again does nothing.
  void quit();

  // One command: `path` below "/session/<id>", the body's JSON (POST sends "{}"
  // without one). The answer's "value"; raises WebDriverError.
  JsonValue command(const std::string& method, const std::string& path, const std::optional<JsonValue>& body);

 private:
  int port_;
  std::string session_id_;  // empty once quit
};

}  // namespace lanternhop::testing
