// The immediate paths; relies on query decoding and the session table.
#include "proxy/immediate_paths.h"

#include <openssl/crypto.h>

#include "foundation/uri_query.h"

namespace lanternhop {
namespace {

const char* const kClosingPage = "<html><body><p style=\"color: green\">Closing.</p></body></html>";
const char* const kDeniedPage = "<html><body><p style=\"color: darkorange\">Denied.</p></body></html>";
const char* const kSwitchedPage =
    "<html><body>Switched to slower HTTP/1.0 compatibility mode.<br><br><a href=\"/\">Back to login</a>.</body></html>";

bool same_secret(const std::string& given, const std::string& secret) {
  // Compared in constant time so the reply time tells nothing about the key.
  return given.size() == secret.size() && CRYPTO_memcmp(given.data(), secret.data(), given.size()) == 0;
}

}  // namespace

bool secret_key_matches(const Uri& uri, const std::string& secretKey) {
  std::optional<FormParams> query = uri_query_params(uri);
  if (!query) return false;
  // The first "secretkey" decides and the loop ends there, so a wrong value followed by a second,
  // correct one is still refused.
  for (const auto& [name, value] : *query)
    if (name == "secretkey") return same_secret(value, secretKey);
  return false;
}

std::string troubleshooting_page(const std::string& secretKey, bool showKey) {
  std::string page =
      "Badly behaving network equipment, firewalls, or anti-virus are frequent sources of lanternhop problems.<br>";
  // The key goes into the link without escaping. That works because make_secret_key yields just
  // 0-9 and a-f, which have no special meaning in a query or an HTML attribute.
  if (showKey)
    page += "<a href=\"/lanternhop-use-slow-http?secretkey=" + secretKey +
            "\">Click here to try using slower HTTP/1.0 requests instead, which might help.</a>";
  return page;
}

ImmediateOutcome answer_immediate_path(const HttpRequest& request, const GlobalRefStuff& global,
                                       const SessionTable& sessions, bool loopbackPeer, const Responder& respond) {
  const std::string& path = request.uri.path;
  if (path == "/lanternhop-shutdown") {
    // A refusal is reported as Answered, not ShutdownAccepted, so the caller can tell it from a
    // request that must stop the server.
    if (!secret_key_matches(request.uri, global.secretKey)) {
      respond(html_reply(kDeniedPage));
      return ImmediateOutcome::Answered;
    }
    // The reply is handed to the responder before the outcome is returned, since the caller learns
    // of the shutdown only from that outcome.
    respond(html_reply(kClosingPage));
    return ImmediateOutcome::ShutdownAccepted;
  }
  if (path == "/lanternhop-test") {
    respond(text_reply("Lanternhop is alive."));
    return ImmediateOutcome::Answered;
  }
  if (path == "/lanternhop-troubleshooting") {
    respond(html_reply(troubleshooting_page(global.secretKey, loopbackPeer)));
    return ImmediateOutcome::Answered;
  }
  if (path == "/lanternhop-use-slow-http") {
    if (!secret_key_matches(request.uri, global.secretKey)) {
      respond(html_reply(kDeniedPage));
      return ImmediateOutcome::Answered;
    }
    // The flag is set before the sessions are dropped. In the opposite order, a request arriving
    // between the two steps could create a session with the old kind of connection, and it would
    // survive the switch.
    global.useSlowHttp.set(true);
    // Sessions made from now on get connections of the new kind.
    sessions.clear();
    // The program's stop may have cut the stores short, which it then sends itself.
    respond(global.stopping.raised() ? stopping_reply() : html_reply(kSwitchedPage));
    return ImmediateOutcome::Answered;
  }
  // Reached without calling the responder, so the caller still owes the request a reply. A near
  // miss such as "/lanternhop-test/" ends here too.
  return ImmediateOutcome::NotImmediate;
}

}  // namespace lanternhop
