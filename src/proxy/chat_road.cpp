// The chat handler and the chat processor.
#include "proxy/chat_road.h"

#include <exception>
#include <utility>
#include <variant>

#include "foundation/chat_log_writer.h"
#include "foundation/console_log.h"
#include "foundation/labelled_thread.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/text_form.h"
#include "game/page_fetch.h"
#include "proxy/page_processor.h"
#include "proxy/request_parameters.h"
#include "proxy/responses.h"
#include "scripting/script_runs.h"

namespace lanternhop {
namespace {

// The comparison is exact and looks at the path alone, so a query string makes no difference. It
// is applied to the address the reply came from, not the one requested, and the site icon, which
// takes the same fetch, stays out of the log.
bool is_chat_log_path(const std::string& path) {
  return path == "/newchatmessages.php" || path == "/submitnewchat.php";
}

// Shared by the fetch thread and the expired wait, so both failures have the same form.
std::shared_ptr<ProcessedResult> chat_failure(const std::string& errorText) {
  return placeholder_failure("processchat exception: " + errorText);
}

// The "proxy:processchat" thread's work: every std::exception becomes the failed result.
std::shared_ptr<ProcessedResult> fetch_chat_page(const RefType& ref, const Uri& uri,
                                                 const std::optional<FormParams>& params) {
  // The thread fills its slot with whatever this function returns, so an exception getting past
  // the catch would skip that fill.
  try {
    // The fetch's answer steps run here, on the thread that waits for the page anyway.
    FetchWaiters fetch;
    // The waiters are assigned to the outer variable because the wrapper hands back only the
    // answer step, and the next line may still need them.
    FetchAnswer answer = fetch_with_answer_on_caller([&] { fetch = fetch_game_page(ref, uri, params, false); });
    // With an answer step the page is produced by calling it here; an empty one means waiting for
    // the page instead.
    FetchedPage reply = answer ? *answer() : fetch.waitPage();
    // Must come before the return below, which moves the body and the address out of the reply.
    if (is_chat_log_path(reply.pageUri.path)) log_chat_response(ref, reply.pageBody);
    return std::make_shared<ProcessedResult>(ProcessedResult::processed(
        std::move(reply.pageBody), std::move(reply.pageUri), std::move(reply.pageHeaders), reply.pageStatus));
  } catch (const std::exception& error) {
    return chat_failure(error_text(error));
  }
}

// The site icon without a script; the game's own type and status are dropped.
HttpResponse favicon_reply(const RefType& chatRef, const Uri& uri, const std::optional<FormParams>& params) {
  // The first call starts the context's processor, here processchat, and the trailing call waits
  // for its result.
  std::shared_ptr<ProcessedResult> result = refProcessRequest(chatRef)(chatRef, uri, params)();
  if (!result->ok()) throw LanternhopException::Internal("Error loading " + uri_to_string(uri));
  return custom_response(result->page, {{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}});
}

HttpResponse chat_script_reply(const RefType& chatRef, const Uri& uri, const std::optional<FormParams>& params) {
  ScriptOutcome<ScriptReply> outcome = run_chat_request_script(chatRef, uri, request_parameters(uri, params));
  if (const ScriptReply* reply = std::get_if<ScriptReply>(&outcome))
    return custom_response(reply->body, {{"Content-Type", reply->contentType}, {"Cache-Control", "no-cache"}});
  const FailurePair& failure = std::get<FailurePair>(outcome);
  log_warning("chat error: " + show_string(failure.message) + "\n" + failure.traceback);
  return custom_response("", {{"Cache-Control", "no-cache"}});
}

}  // namespace

ProcessingRefStuff chat_road_functions() {
  // Starts from the page road's set, so a change to its other functions reaches chat too.
  ProcessingRefStuff road = page_road_functions();
  road.processRequest = processchat;
  return road;
}

ProcessedResultWait processchat(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params) {
  // Runs on the caller's thread before the fork, so its error reaches the caller instead of
  // becoming a failed result.
  require_game_open(ref);
  ProcessedResultSlot resultSlot;
  // Everything is captured by value because the thread can outlive this call and the references
  // passed to it.
  fork_labelled("proxy:processchat",
                [ref, uri, params, resultSlot] { resultSlot.fill(fetch_chat_page(ref, uri, params)); });
  return bounded_result_wait(resultSlot, [] {
    // The text takes the bare count, so kResultWait has to stay in minutes.
    std::string limit = std::to_string(kResultWait.count()) + " minutes";
    return chat_failure(LanternhopException::Internal("the chat request was not answered within " + limit).text());
  });
}

HttpResponse handleChatRequest(const Uri& uri, const std::optional<FormParams>& params, const RefType& ref) {
  // The functions are replaced in a copy, which leaves the caller's context with its own.
  RefType chatRef = ref;
  chatRef.processingRefs = chat_road_functions();
  if (uri.path == "/favicon.ico") return favicon_reply(chatRef, uri, params);
  return chat_script_reply(chatRef, uri, params);
}

}  // namespace lanternhop
