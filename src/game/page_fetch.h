// The road by which a session's pages, form posts and chat requests reach the game
// server over the session's own connection, and the reload of the player's status
// that travels right behind a page when asked.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/fetched_page.h"
#include "foundation/json_value.h"
#include "foundation/one_shot.h"
#include "foundation/outcome.h"
#include "foundation/request_context.h"
#include "foundation/uri.h"

namespace lanternhop {

// Safety nets on every wait for the game: far beyond the 120 s that a socket read
// may take, so they end only waits that would otherwise never end.
struct FetchLimits {
  std::chrono::milliseconds replyWait{std::chrono::minutes(5)};  // the connection's reply to one request
  std::chrono::milliseconds pageWait{std::chrono::minutes(10)};  // a fetch with its redirects
  std::chrono::milliseconds statusWait{std::chrono::minutes(10)};  // a status slot's outcome
};

// "/api.php?what=status,inventory&for=lanternhop+<version>+by+Lanternwright&format=json"
std::string status_request_text();

// Queues the request (a POST of `params` when given) on the context's connection,
// with reloadStatus the status request right behind it, and returns at once. With
// reloadStatus a new empty status slot replaces the session's apiStatusSlot before
// anything is queued, and the thread "HTTP:load_api_status_to_mv" runs the status
// request's answer steps and then load_api_page. The answer steps, on a thread
// "HTTP:mv_val" of their own unless fetch_with_answer_on_caller takes them, wait
// for the answer, queue its HTTP-log line, and follow a redirect: a relative one
// through the connection as
// a new fetch, an absolute one by internalDorRequest; a chain ends with an error
// after kMaxRedirects. The cookie goes only to hosts of the game's domain. A wait
// for the reply or the page that ends with an error withdraws the request unless
// the connection has already begun writing it, so it never goes out afterwards.
// Never raises for a failure of the game: the waiters raise it.
FetchWaiters fetch_game_page(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params,
                             bool reloadStatus);
FetchWaiters fetch_game_page(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params,
                             bool reloadStatus, const FetchLimits& limits);

// A fetch's answer steps for the thread that waits for its page: run once, they
// fill the fetch's waiters as the thread "HTTP:mv_val" would, with the running
// thread named so meanwhile, and yield the page (shared, never changed) or raise the
// fetch's error.
using FetchAnswer = std::function<std::shared_ptr<const FetchedPage>()>;

// Runs `start` on this thread; the first fetch that fetch_game_page starts meanwhile
// on this thread forks no thread for its answer steps but hands them back here, and
// the caller must run them. Empty when no fetch started (a context whose fetchPage
// is not the game's). Errors of `start` pass through; a fetch it started before
// raising is answered by nobody, and its waiters end at their own limits.
FetchAnswer fetch_with_answer_on_caller(const std::function<void()>& start);

// Starts the status request with fetch_game_page (no reload); an error while
// starting it is returned, never raised.
Outcome<FetchWaiters> load_api_status(const RefType& ref, const FetchLimits& limits = {});

// Waits for the status page and classifies it by its final path: "/api.php" must
// hold a JSON object (otherwise the body goes to logs/api/invalid-api-result-<n>.json
// and ApiPageException); "/afterlife.php" InValhallaException; "/login.php" and
// "/maint.php" NotLoggedInException; any other path a WARNING and
// UrlMismatchException. Records the outcome in lastApiStatusResult (a status object
// also in lastApiStatus, its pwd in pwdHold) and fills `statusSlot`, whose first
// fill wins. Never raises.
void load_api_page(const RefType& ref, OneShot<JsonValue> statusSlot, const Outcome<FetchWaiters>& load);

// The status object in the slot, or its error; NetworkError when the slot stays
// empty for `limit`.
JsonValue wait_for_status(const OneShot<JsonValue>& statusSlot,
                          std::chrono::milliseconds limit = FetchLimits{}.statusWait);

}  // namespace lanternhop
