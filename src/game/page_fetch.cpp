// Page fetches through the session connection and the status reload behind them.
#include "game/page_fetch.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "foundation/console_log.h"
#include "foundation/json_reader.h"
#include "foundation/labelled_thread.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/log_value_cut.h"
#include "foundation/program_version.h"
#include "foundation/secret_mask.h"
#include "foundation/step_label.h"
#include "foundation/text_form.h"
#include "foundation/text_logs.h"
#include "game/game_requests.h"
#include "game/known_pwd.h"
#include "game/request_building.h"
#include "game/server_request.h"
#include "game/server_url.h"
#include "game/session_cookie.h"
#include "game/stream_error.h"

namespace lanternhop {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Shared by every waiter: the page is never changed once the answer steps made it.
struct FetchResult {
  std::shared_ptr<const FetchedPage> page;
  // After a redirect within the game server this is the slot of the last hop, not of the fetch
  // that began the chain.
  OneShot<JsonValue> statusSlot;
};

// Everything the answer thread needs, taken in the calling thread.
struct PendingFetch {
  RefType ref;
  Uri resolved;
  bool reloadStatus = false;
  // With reloadStatus this is a new slot that the status load behind this fetch fills; otherwise
  // it is the one the session held when the fetch started.
  OneShot<JsonValue> statusSlot;
  OneShot<ServerReply> replySlot;
  // The same handle travels with the queued ServerRequest, so that a waiter who gives up can
  // withdraw the request.
  OneShot<ItemFate> fate;
  Time start;
  std::string requestText;
  FetchLimits limits;
  // Counts the hops already taken before this fetch; the first fetch of a chain has 0.
  int redirectsDone = 0;
};

// A fetch whose request is queued, with the answer steps still to run.
struct StartedFetch {
  FetchWaiters waiters;
  // Waits for the reply and fills resultSlot with the page or the error; never raises.
  std::function<void()> answer;
  // Shared by the waiters and the answer steps. It is failed instead of filled when the steps
  // raise or when no thread could be started for them.
  OneShot<FetchResult> resultSlot;
};

StartedFetch start_fetch(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params,
                         bool reloadStatus, const FetchLimits& limits, int redirectsDone);
// Declared early because the code is recursive: the answer steps of a redirected fetch start the
// next fetch through it.
FetchWaiters forked_fetch(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params,
                          bool reloadStatus, const FetchLimits& limits, int redirectsDone);

bool is_redirect(int status) { return status >= 300 && status <= 399; }

// The loop binds by reference, so the result points into `headers` and is valid only while they
// live unchanged.
const std::string* first_header(const HeaderPairs& headers, const std::string& name) {
  for (const auto& [key, value] : headers)
    if (key == name) return &value;
  return nullptr;
}

LanternhopException no_answer(const std::string& what, const Uri& uri, milliseconds limit) {
  return LanternhopException::Network("no answer from the game server for " + uri.path + " (" + what +
                                      ") within " + duration_text(limit));
}

// An error delivered through the slot is wrapped with the request's URI. The timeout is raised
// outside the try block, so it leaves as a plain network error.
ServerReply wait_for_reply(const PendingFetch& fetch) {
  std::optional<ServerReply> reply;
  try {
    reply = fetch.replySlot.wait_for(fetch.limits.replyWait);
  } catch (...) {
    throw LanternhopException::HttpRequest(fetch.resolved, std::current_exception());
  }
  if (!reply) {
    LanternhopException error = no_answer("reply", fetch.resolved, fetch.limits.replyWait);
    // The requester is told the request failed: it must not go out later.
    withdraw(fetch.fate, fetch.replySlot, std::make_exception_ptr(error));
    log_warning(mask_secrets("httpreq read exception for " + fetch.resolved.path + ": " + error.text()));
    throw error;
  }
  return std::move(*reply);
}

// An absolute Location is loaded by internalDorRequest on this thread, any other one by a new
// fetch through the session's connection. Either way the form parameters are dropped.
FetchResult follow_redirect(const PendingFetch& fetch, const ServerReply& reply) {
  const std::string* location = first_header(reply.replyHeaders, "Location");
  if (!location) throw LanternhopException::Internal("Error parsing redirect: No location header");
  // The check lets kMaxRedirects hops through: the last one allowed starts with redirectsDone at
  // kMaxRedirects - 1.
  if (fetch.redirectsDone >= kMaxRedirects)
    throw LanternhopException::Network("Too many redirects (more than " + std::to_string(kMaxRedirects) +
                                       ") while loading " + fetch.resolved.path);
  const ConnectionType& connection = refConnection(fetch.ref);

  if (std::optional<Uri> remote = parse_absolute_uri(*location)) {
    log_debug(mask_secrets("==> remote redirected " + uri_to_string(reply.replyUri) + " => " +
                           uri_to_string(*remote)));
    GameRequestSettings settings{connection.cookie, connection.userAgent, connection.serverBaseUri};
    // The hop to the remote URI itself counts, hence the - 1: if it is the last one allowed, 0
    // further redirects remain.
    FetchedPage page =
        internalDorRequest(*remote, std::nullopt, settings, false, kMaxRedirects - fetch.redirectsDone - 1);
    return {std::make_shared<const FetchedPage>(std::move(page)), fetch.statusSlot};
  }

  std::optional<Uri> target = parse_server_url(*location);
  if (!target) throw LanternhopException::Network("Error parsing redirect: invalid location " + show_string(*location));
  // reloadStatus is passed on, so with it each hop puts a new status slot into the session and
  // queues a status request of its own. That is why the slot returned below is taken from the next
  // fetch.
  FetchWaiters next =
      forked_fetch(fetch.ref, *target, std::nullopt, fetch.reloadStatus, fetch.limits, fetch.redirectsDone + 1);
  FetchedPage page = next.waitPage();
  OneShot<JsonValue> slot = next.waitStatusSlot();
  // Cookies and locations set on the way would be lost with the redirect replies, so they go in
  // front of the final page's headers. For A to B to C, the inner call returns B's followed by
  // C's, and this one puts A's before them.
  HeaderPairs headers;
  for (const auto& header : reply.replyHeaders)
    if (header.first == "Set-Cookie" || header.first == "Location") headers.push_back(header);
  headers.insert(headers.end(), page.pageHeaders.begin(), page.pageHeaders.end());
  page.pageHeaders = std::move(headers);
  return {std::make_shared<const FetchedPage>(std::move(page)), slot};
}

FetchResult answer_path(const PendingFetch& fetch) {
  ServerReply reply = wait_for_reply(fetch);
  Time end = std::chrono::system_clock::now();
  // Swaps in this reply's end and takes the previous one in a single modify, so that two answer
  // threads cannot both read the same previous end.
  Time previous_end = refConnection(fetch.ref).lastRequestTime.modify([&](Time& last) {
    Time previous = last;
    last = end;
    return previous;
  });
  // Requests are pipelined, so time spent behind an earlier answer is not counted as this one's.
  // Queued at 10 s, with the previous reply ending at 12 s and this one at 13 s, it is logged as
  // 12 to 13. Redirect replies are logged too, since this comes before they are followed.
  write_http_log_line(fetch.ref, fetch.requestText, std::max(fetch.start, previous_end), end);
  if (is_redirect(reply.replyStatus)) return follow_redirect(fetch, reply);
  // Must come before the page is handed over, because a waiter may log parts of it as soon as it
  // has it.
  remember_page_pwds(reply.replyBody);
  return {std::make_shared<const FetchedPage>(FetchedPage{std::move(reply.replyBody), reply.replyUri,
                                                         std::move(reply.replyHeaders), reply.replyStatus}),
          fetch.statusSlot};
}

FetchWaiters waiters_for(OneShot<FetchResult> resultSlot, const PendingFetch& fetch) {
  // Captures by value, since the waiters outlive the PendingFetch they were made from. Each call
  // waits on the slot anew for up to pageWait, and on a timeout withdraws the request in case it
  // is still queued.
  auto result = [resultSlot, resolved = fetch.resolved, limits = fetch.limits, fate = fetch.fate,
                 replySlot = fetch.replySlot]() -> FetchResult {
    std::optional<FetchResult> outcome = resultSlot.wait_for(limits.pageWait);
    if (!outcome) {
      LanternhopException error = no_answer("page", resolved, limits.pageWait);
      withdraw(fate, replySlot, std::make_exception_ptr(error));
      throw error;
    }
    return std::move(*outcome);
  };
  // The page waiter returns a copy of the shared page, which its caller may change, as
  // follow_redirect does. The status waiter first waits for the page and only then starts
  // statusWait, so it can take up to the sum of both limits.
  return FetchWaiters{
      [result] { return *result().page; },
      [result, limits = fetch.limits] { return wait_for_status(result().statusSlot, limits.statusWait); },
      [result] { return result().statusSlot; },
  };
}

std::string request_log_text(const Uri& uri, const std::optional<FormParams>& params) {
  std::string text = logged_uri_text(uri);
  if (params) text += " " + logged_pairs_text(*params);
  return text;
}

StartedFetch start_fetch(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params,
                         bool reloadStatus, const FetchLimits& limits, int redirectsDone) {
  const SessionDataType& session = refSessionData(ref);
  const ConnectionType& connection = refConnection(ref);

  PendingFetch fetch;
  fetch.ref = ref;
  fetch.reloadStatus = reloadStatus;
  fetch.limits = limits;
  fetch.redirectsDone = redirectsDone;
  // The new slot is published before the request is queued, so fetches started from now on wait
  // for the coming status instead of the old one. Without a reload the slot belongs to an earlier
  // load, so this fetch must neither fill nor fail it.
  if (reloadStatus)
    session.apiStatusSlot.set(fetch.statusSlot);
  else
    fetch.statusSlot = session.apiStatusSlot.get();
  fetch.start = std::chrono::system_clock::now();
  bool http10 = ref.globalRefs.useSlowHttp.get();

  Uri resolved = uri.is_absolute() ? uri : resolve_uri(uri, connection.serverBaseUri);
  std::optional<std::string> cookie;
  // The URI may be absolute and lead to another host, so the cookie is added only after this
  // check.
  if (cookie_may_go_to(connection.serverBaseUri, resolved)) cookie = connection.cookie;
  auto [request_uri, request] = build_request(http10, connection.userAgent, cookie, resolved, params, true);
  fetch.resolved = request_uri;
  // Made from the URI as the caller gave it, not from the resolved one that is sent.
  fetch.requestText = request_log_text(uri, params);
  try {
    connection.serverConnection->requests.push(
        ServerRequest{request_uri, std::move(request), fetch.replySlot, ref, fetch.fate});
  } catch (const std::exception&) {
    // The session's status slot is new and nothing will fill it: its waiters hear why.
    if (reloadStatus) fetch.statusSlot.fail(std::current_exception());
    throw;
  }

  if (reloadStatus) {
    // The status request goes right behind the page; its answer steps run on the
    // status load's own thread, which waits for them anyway.
    Outcome<FetchWaiters> load;
    // Queues the status request now, on this thread, which keeps it behind the page. If that
    // fails, `answer` stays empty and `load` holds the error, which load_api_page then passes to
    // the slot.
    FetchAnswer answer = fetch_with_answer_on_caller([&] { load = load_api_status(ref, limits); });
    try {
      fork_labelled("HTTP:load_api_status_to_mv", [ref, slot = fetch.statusSlot, load, answer] {
        if (answer) {
          try {
            answer();
          } catch (const std::exception&) {
            // The same error reaches load_api_page through the fetch's waiters.
          }
        }
        // Has to follow the answer steps: it waits for the page that they deliver, and no other
        // thread runs them.
        load_api_page(ref, slot, load);
      });
    } catch (const std::system_error&) {
      // The page itself goes on; whoever waits for the status hears at once.
      fetch.statusSlot.fail(std::current_exception());
    }
  }

  StartedFetch started;
  started.waiters = waiters_for(started.resultSlot, fetch);
  // Captures the whole fetch by value because the steps run after this function has returned,
  // usually on another thread.
  started.answer = [fetch, resultSlot = started.resultSlot] {
    try {
      resultSlot.fill(answer_path(fetch));
    } catch (...) {
      resultSlot.fail(std::current_exception());
    }
  };
  return started;
}

// Where fetch_with_answer_on_caller on this thread takes the next fetch's answer steps.
thread_local FetchAnswer* answerCatcher = nullptr;

FetchWaiters forked_fetch(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params,
                          bool reloadStatus, const FetchLimits& limits, int redirectsDone) {
  StartedFetch started = start_fetch(ref, uri, params, reloadStatus, limits, redirectsDone);
  // Taking the catcher also clears it, so only the first fetch started under
  // fetch_with_answer_on_caller is caught; later ones on this thread fork as usual.
  if (FetchAnswer* catcher = std::exchange(answerCatcher, nullptr)) {
    *catcher = [answer = std::move(started.answer), resultSlot = started.resultSlot] {
      // Gives the steps the label their own thread would have had. They have settled the slot by
      // the time it is waited on, so that wait does not block.
      StepLabel step("HTTP:mv_val");
      answer();
      return resultSlot.wait().page;
    };
    return started.waiters;
  }
  try {
    fork_labelled("HTTP:mv_val", std::move(started.answer));
  } catch (const std::system_error&) {
    // The request is already queued, so the error goes to the waiters through the slot instead of
    // being thrown at the caller.
    started.resultSlot.fail(std::current_exception());
  }
  return started.waiters;
}

// POSIX seconds with the fraction's trailing zeros (and a bare point) dropped.
std::string seconds_text(Time time) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::string text = std::to_string(nanos / 1000000000);
  std::string fraction = std::to_string(nanos % 1000000000);
  // Restores the leading zeros that to_string drops: 5000000 ns becomes "005000000", then "005",
  // giving ".005". For a whole second the search finds no digit, npos + 1 wraps to 0 and the
  // fraction is erased entirely.
  fraction.insert(0, 9 - fraction.size(), '0');
  fraction.erase(fraction.find_last_not_of('0') + 1);
  if (!fraction.empty()) text += "." + fraction;
  return text + "s";
}

void write_invalid_api_result(const std::string& body) {
  std::filesystem::path path = "logs/api/invalid-api-result-" + seconds_text(std::chrono::system_clock::now()) + ".json";
  // An error here is ignored because the open below then fails too and is reported by the final
  // check.
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  std::ofstream file(path, std::ios::binary);
  file << body;
  // Closed before the check, so that a failure to flush the last bytes is noticed as well. It only
  // leads to a warning, and the caller still raises its ApiPage error.
  file.close();
  if (!file) log_warning("Could not write " + path.string());
}

// Decides by the path of the page finally reached, since the server answers a status request with
// a redirect when it has no status to give.
JsonValue classify_status_page(const Outcome<FetchWaiters>& load) {
  FetchedPage page = load.get().waitPage();
  const std::string& path = page.pageUri.path;
  if (path == "/afterlife.php") throw LanternhopException::InValhalla();
  if (path == "/api.php") {
    JsonReadResult read = read_json_value(page.pageBody);
    if (read.value && read.value->is_object()) return std::move(*read.value);
    write_invalid_api_result(page.pageBody);
    throw LanternhopException::ApiPage(read.value ? "the answer is JSON but not an object" : read.error);
  }
  if (path == "/login.php" || path == "/maint.php") throw LanternhopException::NotLoggedIn();
  log_warning(mask_secrets("got uri: " + uri_to_string(page.pageUri) + " when raw-getting API"));
  throw LanternhopException::UrlMismatch("/api.php", page.pageUri);
}

}  // namespace

std::string status_request_text() {
  return "/api.php?what=status,inventory&for=lanternhop+" + program_version() + "+by+Lanternwright&format=json";
}

FetchWaiters fetch_game_page(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params,
                             bool reloadStatus) {
  return forked_fetch(ref, uri, params, reloadStatus, FetchLimits{}, 0);
}

FetchWaiters fetch_game_page(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params,
                             bool reloadStatus, const FetchLimits& limits) {
  return forked_fetch(ref, uri, params, reloadStatus, limits, 0);
}

// Never raises: the caller has already queued the page, which must go on even if this request
// cannot. Passing false for reloadStatus keeps a status load from starting another one and leaves
// the session's slot in place.
Outcome<FetchWaiters> load_api_status(const RefType& ref, const FetchLimits& limits) {
  try {
    return Outcome<FetchWaiters>::success(
        fetch_game_page(ref, parse_uri_ref(status_request_text()), std::nullopt, false, limits));
  } catch (...) {
    return Outcome<FetchWaiters>::failure(std::current_exception());
  }
}

// The session's fields are set before the slot is settled, so whoever the slot wakes finds them up
// to date. On failure lastApiStatusResult takes the error, while lastApiStatus keeps the last good
// status.
void load_api_page(const RefType& ref, OneShot<JsonValue> statusSlot, const Outcome<FetchWaiters>& load) {
  Outcome<JsonValue> outcome;
  try {
    outcome = Outcome<JsonValue>::success(classify_status_page(load));
  } catch (...) {
    outcome = Outcome<JsonValue>::failure(std::current_exception());
  }
  const SessionDataType& session = refSessionData(ref);
  // Before anyone sees the status, whose pwd a script may print at once.
  std::shared_ptr<const KnownSecretHold> pwd = outcome.ok() ? hold_status_pwd(*outcome.value) : nullptr;
  // A failed load, or a status without a pwd, leaves the earlier hold in place, so the known pwd
  // stays masked.
  if (pwd) session.pwdHold.set(std::move(pwd));
  session.lastApiStatusResult.set(outcome);
  if (outcome.ok()) {
    session.lastApiStatus.set(*outcome.value);
    statusSlot.fill(*outcome.value);
  } else {
    statusSlot.fail(outcome.error);
  }
}

// Returns the answer steps of the first fetch that `start` makes on this thread, or an empty
// function if none got that far. The caller must run them, or that fetch's waiters run into their
// time limits.
FetchAnswer fetch_with_answer_on_caller(const std::function<void()>& start) {
  FetchAnswer answer;
  FetchAnswer* outer = std::exchange(answerCatcher, &answer);
  // Restores in a destructor so that an exception from `start` cannot leave the thread pointing at
  // the dead local `answer`. Putting back `outer` lets such calls nest.
  struct Restore {
    FetchAnswer* outer;
    ~Restore() { answerCatcher = outer; }
  } restore{outer};
  start();
  return answer;
}

// The limit counts from this call, not from when the status was requested. A timeout leaves the
// slot untouched, so other waiters can still get the status.
JsonValue wait_for_status(const OneShot<JsonValue>& statusSlot, std::chrono::milliseconds limit) {
  std::optional<JsonValue> status = statusSlot.wait_for(limit);
  if (!status)
    throw LanternhopException::Network("the player's status did not arrive from the game server within " +
                                       duration_text(limit));
  return std::move(*status);
}

}  // namespace lanternhop
