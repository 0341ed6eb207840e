// The WebDriver commands as JSON over one HTTP exchange per command, each on a new
// connection that the request closes.
#include "support/web_driver.h"

#include <thread>

#include "foundation/json_reader.h"
#include "foundation/json_writer.h"
#include "foundation/uri.h"
#include "game/http_message.h"
#include "game/request_building.h"
#include "game/response_reader.h"
#include "game/tcp_connect.h"

namespace lanternhop::testing {
namespace {

// The key under which WebDriver's JSON names an element.
const std::string kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// Longer than any wait the server itself makes (page loads, scripts).
constexpr std::chrono::milliseconds kCommandReadTimeout{180000};

// The "value" of a WebDriver answer, or the error it reports.
JsonValue answer_value(const std::string& command, const HttpResponse& response) {
  // `value` points into `read`, so the result is returned as a copy. A body that does not parse or
  // has no "value" raises an error with an empty code, the status and the raw body.
  JsonReadResult read = read_json_value(response.body);
  const JsonValue* value = read.value ? read.value->find("value") : nullptr;
  if (value == nullptr)
    throw WebDriverError(command, "", "answer " + std::to_string(response_status_code(response)) + " " + response.body);
  // WebDriver puts the error details inside "value", for instance {"value": {"error": "no such
  // element", "message": "..."}}. Without a text message, the raw body is reported.
  if (response_status_code(response) != 200) {
    const JsonValue* error = value->find("error");
    const JsonValue* message = value->find("message");
    throw WebDriverError(command, error && error->is_string() ? error->as_string() : "",
                         message && message->is_string() ? message->as_string() : response.body);
  }
  return *value;
}

JsonValue::Object object(std::initializer_list<JsonValue::Member> members) { return JsonValue::Object(members); }

// `command` only labels the error here; nothing is sent.
std::string text_of(const std::string& command, const JsonValue& value) {
  if (!value.is_string()) throw WebDriverError(command, "", "a text was expected, not " + write_json(value));
  return value.as_string();
}

}  // namespace

// The base class is initialised before error_, so the message is built while `error` still holds
// its text. An empty code is left out together with its colon.
WebDriverError::WebDriverError(const std::string& command, std::string error, const std::string& message)
    : std::runtime_error("WebDriver " + command + ": " + (error.empty() ? "" : error + ": ") + message),
      error_(std::move(error)) {}

WebDriverSession::WebDriverSession(int port, JsonValue capabilities) : port_(port) {
  // session_id_ is still empty at this point, so the command goes to plain "/session".
  JsonValue value =
      command("POST", "", JsonValue(object({{"capabilities", JsonValue(object({{"alwaysMatch", capabilities}}))}})));
  const JsonValue* id = value.find("sessionId");
  if (id == nullptr || !id->is_string())
    throw WebDriverError("POST /session", "", "no session id in " + write_json(value));
  session_id_ = id->as_string();
}

WebDriverSession::~WebDriverSession() { quit(); }

JsonValue WebDriverSession::command(const std::string& method, const std::string& path,
                                    const std::optional<JsonValue>& body) {
  // With the id "abc", the path "/url" gives "/session/abc/url"; an empty path addresses the
  // session itself, as quit() does.
  std::string target = session_id_.empty() ? "/session" + path : "/session/" + session_id_ + path;
  // From here on the name means this text, which labels the errors below.
  std::string command = method + " " + target;
  HttpRequest request;
  request.method = method;
  request.uri = parse_uri_ref("http://127.0.0.1:" + std::to_string(port_) + target);
  // WebDriver expects a JSON object with every POST, even for commands without parameters such as
  // a click. The length is taken from the finished body, in bytes.
  if (method == "POST") {
    request.body = body ? write_json(*body) : "{}";
    request.headers = {{"Content-Type", "application/json; charset=utf-8"},
                       {"Content-Length", std::to_string(request.body.size())}};
  }
  // chromedriver answers only origin-form targets ("/session"), so the request is
  // written as to a server, not in the absolute form the game exchange keeps.
  request = normalize_request(std::move(request), true, false);
  std::unique_ptr<SocketStream> stream = open_tcp_stream("127.0.0.1", port_, kCommandReadTimeout);
  stream->connPut(request_head_text(request));
  stream->connPut(request.body);
  stream->connFlush();
  ConnResult<HttpResponse> result = read_response(*stream, request, ResponseReading{.warnWithoutLength = false});
  // Closed before the result is looked at, so a failed read and a good answer both release the
  // connection.
  stream->connClose();
  // A transport failure carries an empty error code, which tells it apart from an error the driver
  // reported.
  if (const ConnError* error = std::get_if<ConnError>(&result))
    throw WebDriverError(command, "", conn_error_text(*error));
  return answer_value(command, std::get<HttpResponse>(result));
}

void WebDriverSession::quit() {
  // An empty id marks a session already ended, so the destructor can follow an explicit quit()
  // without a second DELETE.
  if (session_id_.empty()) return;
  try {
    command("DELETE", "", std::nullopt);
  } catch (const std::exception&) {
    // The driver may be gone already; whoever owns it ends the browser then.
  }
  // Cleared even when the DELETE failed, so it is not tried again.
  session_id_.clear();
}

void WebDriverSession::navigate(const std::string& url) { command("POST", "/url", JsonValue(object({{"url", url}}))); }

std::string WebDriverSession::current_url() { return text_of("current URL", command("GET", "/url", std::nullopt)); }

std::string WebDriverSession::title() { return text_of("title", command("GET", "/title", std::nullopt)); }

std::string WebDriverSession::page_source() { return text_of("page source", command("GET", "/source", std::nullopt)); }

WebElement WebDriverSession::find(const std::string& css_selector) {
  JsonValue value =
      command("POST", "/element", JsonValue(object({{"using", "css selector"}, {"value", css_selector}})));
  const JsonValue* id = value.find(kElementKey);
  // An answer of an unexpected shape raises an error with an empty code; "no such element" has
  // already been raised by command().
  if (id == nullptr || !id->is_string()) throw WebDriverError("find " + css_selector, "", write_json(value));
  // The element keeps a pointer to this session, so it must not outlive it.
  return WebElement(*this, id->as_string());
}

std::vector<WebElement> WebDriverSession::find_all(const std::string& css_selector) {
  JsonValue value =
      command("POST", "/elements", JsonValue(object({{"using", "css selector"}, {"value", css_selector}})));
  std::vector<WebElement> elements;
  if (!value.is_array()) throw WebDriverError("find all " + css_selector, "", write_json(value));
  // An empty array gives an empty vector, while one malformed entry fails the whole call.
  for (const JsonValue& entry : value.as_array()) {
    const JsonValue* id = entry.find(kElementKey);
    if (id == nullptr || !id->is_string()) throw WebDriverError("find all " + css_selector, "", write_json(value));
    elements.push_back(WebElement(*this, id->as_string()));
  }
  return elements;
}

void WebDriverSession::to_frame(const WebElement& frame) {
  command("POST", "/frame", JsonValue(object({{"id", frame.reference()}})));
}

// WebDriver takes a null id as the way back to the top-level page.
void WebDriverSession::to_top_frame() { command("POST", "/frame", JsonValue(object({{"id", JsonValue()}}))); }

JsonValue WebDriverSession::execute_script(const std::string& script, const JsonValue::Array& arguments) {
  return command("POST", "/execute/sync", JsonValue(object({{"script", script}, {"args", JsonValue(arguments)}})));
}

// The condition is asked before the clock is checked, so even a zero timeout gives it one try. The
// deadline does not interrupt a running condition, so a slow one can overrun it. Exceptions other
// than WebDriverError pass straight through to the caller.
void WebDriverSession::wait_until(const std::string& what, const std::function<bool()>& condition,
                                  std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last_error;
  for (;;) {
    try {
      if (condition()) return;
    } catch (const WebDriverError& error) {
      // Kept even if later tries merely return false, so the timeout message may name an error
      // from an earlier round.
      last_error = error.what();
    }
    if (std::chrono::steady_clock::now() >= deadline)
      throw std::runtime_error("timed out after " + std::to_string(timeout.count()) + " ms waiting for " + what +
                               (last_error.empty() ? "" : " (last error: " + last_error + ")"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

JsonValue WebElement::command(const std::string& method, const std::string& action,
                              const std::optional<JsonValue>& body) const {
  // The id "e1" and the action "/click" give "/element/e1/click", to which the session adds its
  // own prefix.
  return session_->command(method, "/element/" + id_ + action, body);
}

std::string WebElement::text() const { return text_of("element text", command("GET", "/text", std::nullopt)); }

void WebElement::click() const { command("POST", "/click", std::nullopt); }

void WebElement::type(const std::string& keys) const {
  // The keys go out as one text; submit() relies on this to send Enter as a single special
  // character.
  command("POST", "/value", JsonValue(JsonValue::Object{{"text", keys}}));
}

// U+E007, WebDriver's Enter key, in UTF-8.
void WebElement::submit() const { type("\xEE\x80\x87"); }

std::optional<std::string> WebElement::property(const std::string& name) const {
  JsonValue value = command("GET", "/property/" + name, std::nullopt);
  if (value.is_null()) return std::nullopt;
  // A text comes back without quotes and other values as JSON, so a ticked checkbox's "checked"
  // reads "true".
  return value.is_string() ? value.as_string() : write_json(value);
}

// Has the same shape that find() reads, so the driver recognises it as an element in to_frame()
// and in script arguments.
JsonValue WebElement::reference() const { return JsonValue(JsonValue::Object{{kElementKey, id_}}); }

}  // namespace lanternhop::testing
