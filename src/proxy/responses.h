// The replies the program gives the browser: the response builders every handler
// uses, the plain-text and HTML replies of the server's own paths, and the
// responder through which a reply reaches its connection. No reply carries a
// Content-Length: the connection is closed after it, which ends the body.
#pragma once

#include <functional>
#include <string>

#include "foundation/troubleshooting_link.h"
#include "game/http_message.h"

namespace lanternhop {

// Gives one reply to its browser connection, whose own thread writes it and closes
// the connection. Called at most once per connection.
using Responder = std::function<void(HttpResponse)>;

// Status from three digits (e.g. "500"), an empty reason phrase, exactly these
// headers and body.
HttpResponse make_response(const std::string& statusDigits, HttpHeaders headers, std::string body);

// 200, the extra headers then Content-Type "text/html; charset=UTF-8" and
// Cache-Control "no-cache".
HttpResponse html_response(std::string body, const HttpHeaders& extraHeaders = {});

// html_response with kTroubleshootingLink after the body.
HttpResponse html_response_with_help(const std::string& body, const HttpHeaders& extraHeaders = {});

// 200 with exactly the given headers.
HttpResponse custom_response(std::string body, HttpHeaders headers);

// 302 with the headers of html_response; the caller puts the Location among the
// extra headers.
HttpResponse redirect_response(std::string body, const HttpHeaders& extraHeaders);

// The status (200 unless given) with Content-Type "text/plain; charset=UTF-8" and
// Cache-Control "no-cache".
HttpResponse text_reply(std::string text, const std::string& statusDigits = "200");

// html_response with no extra headers.
HttpResponse html_reply(std::string html);

// 503 with the headers of an HTML reply and a one-line page: the program has too
// much waiting to take the request on now.
HttpResponse busy_reply();

// 503 with the headers of an HTML reply and a one-line page: the program's stop
// gave up on the request before it was served.
HttpResponse stopping_reply();

}  // namespace lanternhop
