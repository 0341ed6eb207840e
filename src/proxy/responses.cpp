// Response builders; relies on the HTTP message model of the game layer.
#include "proxy/responses.h"

#include <stdexcept>

namespace lanternhop {
namespace {

HttpHeaders with_html_headers(HttpHeaders headers) {
  headers.push_back({"Content-Type", "text/html; charset=UTF-8"});
  headers.push_back({"Cache-Control", "no-cache"});
  return headers;
}

}  // namespace

HttpResponse make_response(const std::string& statusDigits, HttpHeaders headers, std::string body) {
  if (statusDigits.size() != 3 || statusDigits.find_first_not_of("0123456789") != std::string::npos)
    throw std::invalid_argument("status is not three digits: " + statusDigits);
  HttpResponse response;
  for (int i = 0; i < 3; ++i) response.code[i] = statusDigits[static_cast<std::size_t>(i)] - '0';
  response.headers = std::move(headers);
  response.body = std::move(body);
  return response;
}

HttpResponse html_response(std::string body, const HttpHeaders& extraHeaders) {
  return make_response("200", with_html_headers(extraHeaders), std::move(body));
}

HttpResponse html_response_with_help(const std::string& body, const HttpHeaders& extraHeaders) {
  return html_response(body + kTroubleshootingLink, extraHeaders);
}

HttpResponse custom_response(std::string body, HttpHeaders headers) {
  return make_response("200", std::move(headers), std::move(body));
}

HttpResponse redirect_response(std::string body, const HttpHeaders& extraHeaders) {
  return make_response("302", with_html_headers(extraHeaders), std::move(body));
}

HttpResponse text_reply(std::string text, const std::string& statusDigits) {
  return make_response(statusDigits, {{"Content-Type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-cache"}},
                       std::move(text));
}

HttpResponse html_reply(std::string html) { return html_response(std::move(html)); }

HttpResponse busy_reply() {
  return make_response("503", with_html_headers({}),
                       "<html><body><p style=\"color: darkorange\">Too many requests are waiting for lanternhop; "
                       "try again in a moment.</p></body></html>");
}

HttpResponse stopping_reply() {
  return make_response("503", with_html_headers({}),
                       "<html><body><p style=\"color: darkorange\">lanternhop stopped before this page was served."
                       "</p></body></html>");
}

}  // namespace lanternhop
