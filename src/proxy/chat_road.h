// The chat road: the handler of "/newchatmessages.php", "/submitnewchat.php" and
// "/favicon.ico", and `processchat`, the request processor of chat contexts and of
// bot scripts, which fetches without any page script and sends chat replies to the
// chat log. Relies on the page fetch, the chat-log writer, the chat script run,
// `statusfunc` of the page road and the message box.
#pragma once

#include <optional>

#include "foundation/fetched_page.h"
#include "foundation/request_context.h"
#include "foundation/uri.h"
#include "game/http_message.h"
#include "proxy/processing_result_slot.h"

namespace lanternhop {

// processRequest = processchat, fetchPage = fetch_game_page, getApiStatus = statusfunc.
ProcessingRefStuff chat_road_functions();

// Fetches the page on the context's own connection (without reloading the API
// status, nothing timed) on a "proxy:processchat" thread and returns its waiter. The
// waiter yields processed (the reply unchanged), after queueing the reply for the
// chat log when its final path is exactly "/newchatmessages.php" or
// "/submitnewchat.php"; or, for any error, failed: the red box of
// "processchat exception: " + its text over the placeholder page, URI "/error",
// status 500, with nothing printed. Once the game is closed for the program's stop,
// raises require_game_open's error instead and sends nothing.
ProcessedResultWait processchat(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params);

// The reply to one chat request, on the chat road's functions. "/favicon.ico" is
// fetched and passed through as "text/html; charset=UTF-8" (a failed fetch raises);
// the chat paths run chat-request.lua with the query parameters then the form
// parameters: its reply as Content-Type and "Cache-Control: no-cache", or after a
// script failure the WARNING line "chat error: " + the quoted message + a line feed +
// the traceback and an empty reply with only "Cache-Control: no-cache".
HttpResponse handleChatRequest(const Uri& uri, const std::optional<FormParams>& params, const RefType& ref);

}  // namespace lanternhop
