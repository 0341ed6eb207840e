#include "game/slow_connection.h"

#include "foundation/labelled_thread.h"
#include "foundation/lanternhop_exception.h"
#include "game/http_exchange.h"
#include "game/response_reader.h"

namespace lanternhop {
namespace {

void serve_item(const ServerRequest& item, std::chrono::milliseconds read_timeout) {
  if (!claim_for_writing(item)) return;
  try {
    ConnResult<HttpResponse> result = http_request(item.request, read_timeout);
    if (auto* error = std::get_if<ConnError>(&result)) {
      item.replySlot.fail(
          std::make_exception_ptr(LanternhopException::Network("slowHTTP error: [" + conn_error_text(*error) + "]")));
      return;
    }
    auto& response = std::get<HttpResponse>(result);
    ServerReply reply{item.requestUri, response.body, header_pairs(response.headers), response_status_code(response),
                      response};
    item.replySlot.fill(std::move(reply));
  } catch (...) {
    // The requester waits on the slot: an error on the way to the server ends there.
    item.replySlot.fail(std::current_exception());
  }
}

}  // namespace

std::shared_ptr<ServerConnection> make_slow_connection(const std::string& /*connectionKey*/,
                                                       std::chrono::milliseconds read_timeout) {
  auto connection = std::make_shared<ServerConnection>();
  BlockingQueue<ServerRequest> queue = connection->requests;
  fork_labelled("HTTPlow:slowconnchan", [queue, read_timeout] {
    for (;;) serve_item(queue.pop(), read_timeout);
  });
  return connection;
}

}  // namespace lanternhop
